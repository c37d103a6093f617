#!/usr/bin/env bash
# A batch of small files against a local sandbox: `oxel upload --batch` of
# ENTRIES files of 1 KiB, beside a shell loop that does the same work with
# one curl process per request (the directory look-up and the login once,
# then a token and an upload per file, as oxel does) on CURL_ENTRIES files.
# Prints for each the files per second, the client's CPU time per file (user
# plus system, children included), the TCP connections each server accepted
# and the logins, token requests and uploads it served; then the goals.
#
#   bench/batch_bench.sh [OXEL_BINARY [ENTRIES [CURL_ENTRIES]]]
#
# OXEL_BINARY defaults to the release build's, ENTRIES to 1000 and
# CURL_ENTRIES to 100. The sandbox comes from $OXEL_SANDBOX or is built
# optimised in build/bench-sandbox. Each run gets a fresh sandbox, so that
# the counts are its own.
set -euo pipefail
cd "$(dirname "$0")/.."

oxel=${1:-build/release/oxel}
entries=${2:-1000}
curl_entries=${3:-100}
source bench/sandbox.sh
bench_prepare batch_bench "$oxel"

# Distinct contents, so that every upload stores a new blob.
mkdir "$work/files"
head -c $((entries * 1024)) /dev/urandom | split -b 1024 -a 5 -d - "$work/files/f"
files=("$work"/files/f*)
for file in "${files[@]}"; do printf '{"file": "%s", "mimeType": "application/octet-stream"}\n' "$file"; done \
  >"$work/manifest.jsonl"

# The loop the curl figures come from: every request its own curl process,
# answers read by bash patterns, so that nothing else runs per file.
curl_batch() {
  local pds access token
  pds=$(pds_url)
  access=$(login_token "$pds")
  for file in "$@"; do
    token=$(upload_token "$pds" "$access")
    curl -sSf -X POST -T "$file" -H "Authorization: Bearer $token" -H 'Content-Type: application/octet-stream' \
      "$OXEL_SERVER/xrpc/dev.oxel.repo.uploadFile"
    echo
  done
}

# Runs a command against a fresh sandbox under GNU time; its standard output
# goes to $work/records and "wall-seconds user-seconds system-seconds" to $work/time.
measured_run() {
  sandbox_start
  /usr/bin/time -f '%e %U %S' -o "$work/time" "$@" >"$work/records"
  sandbox_stop
}

# Prints one table row from $work/time, $work/counts and $work/records, and
# sets $rate to the files per second.
report() {
  local label=$1 count=$2 wall user sys records
  read -r wall user sys <"$work/time"
  records=$(grep -c '"\$link"' "$work/records" || true)
  if [ "$records" -ne "$count" ]; then
    echo "batch_bench: $label printed $records records for $count files" >&2
    exit 1
  fi
  rate=$(awk -v n="$count" -v s="$wall" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }')
  printf '%-12s %6d %8s %8s %12s %5d/%d/%d %7d %7d %8d\n' "$label" "$count" "$wall" "$rate" \
    "$(awk -v n="$count" -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", (u + s) * 1000 / n }')" \
    "$(sandbox_count plc connections)" "$(sandbox_count pds connections)" "$(sandbox_count instance connections)" \
    "$(sandbox_count pds POST /xrpc/com.atproto.server.createSession)" \
    "$(sandbox_count pds GET /xrpc/com.atproto.server.getServiceAuth)" \
    "$(sandbox_count instance POST /xrpc/dev.oxel.repo.uploadFile)"
}

verdict() { if "$@"; then echo met; else echo "NOT met"; fi; }

printf '%-12s %6s %8s %8s %12s %11s %7s %7s %8s\n' tool files "wall s" files/s "CPU ms/file" \
  "conn p/p/i" logins tokens uploads

measured_run "$oxel" upload --batch "$work/manifest.jsonl"
report "oxel batch" "$entries"
oxel_rate=$rate
one_connection_each=$(verdict [ "$(sandbox_count plc connections)$(sandbox_count pds connections)$(
  sandbox_count instance connections)" = 111 ])
one_login=$(verdict [ "$(sandbox_count pds POST /xrpc/com.atproto.server.createSession)" = 1 ])

export -f curl_batch json_string pds_url login_token upload_token
measured_run bash -c 'curl_batch "$@"' curl_batch "${files[@]:0:curl_entries}"
report "curl loop" "$curl_entries"
curl_rate=$rate

ratio=$(awk -v a="$oxel_rate" -v b="$curl_rate" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')
printf '\n(conn p/p/i: TCP connections accepted by the PLC directory, the PDS and the instance)\n'
printf 'goal: one connection per server for the whole batch: %s\n' "$one_connection_each"
printf 'goal: one login for the whole batch: %s\n' "$one_login"
printf 'goal: at least 20 times the rate of the curl loop: %s (%s times)\n' \
  "$(verdict awk -v r="$ratio" 'BEGIN { exit !(r >= 20) }')" "$ratio"
