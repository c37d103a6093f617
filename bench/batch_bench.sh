#!/usr/bin/env bash
# A batch of small files against a local sandbox: `oxel upload --batch` of
# ENTRIES files of 1 KiB, beside a shell loop that does the same work with
# one curl process per request (the directory look-up and the login once,
# then a token and an upload per file, as oxel does) on CURL_ENTRIES files.
# Prints for each the files per second, the client's CPU time per file (user
# plus system, children included), the TCP connections each server accepted
# and the logins, token requests and uploads it served; then the goals.
#
# Then the latency case: LATENCY_ENTRIES files of 16 KiB (default 200) with a
# delaying proxy before each server that makes every round trip cost 50 ms,
# uploaded with --jobs 1 and with --jobs 8 (over plain HTTP/1.1, over HTTP/2
# through a TLS front, and over HTTP/1.1 through the same front), with the
# files per second of the whole run and of its steady state (from the first
# upload to the last, as the client sees it: the span the instance saw them
# in, plus the round trip to and from it), the connections per host the
# client opened and its peak memory. The proxy delays data, not connections;
# two more runs (over plain HTTP/1.1 and over HTTP/2) have every TCP
# handshake cost a round trip as well, as over a real network.
#
#   bench/batch_bench.sh [OXEL_BINARY [ENTRIES [CURL_ENTRIES]]]
#
# LATENCY_ONLY=1 runs the latency case alone.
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

# Runs a command against a fresh sandbox (started with $sandbox_options)
# under GNU time; its standard output goes to $work/records and
# "wall-seconds user-seconds system-seconds peak-KiB" to $work/time.
sandbox_options=()
measured_run() {
  sandbox_start "${sandbox_options[@]}"
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >"$work/records"
  sandbox_stop
}

# Fails unless $work/records holds one record per file.
check_records() {
  local label=$1 count=$2 records
  records=$(grep -c '"\$link"' "$work/records" || true)
  if [ "$records" -ne "$count" ]; then
    echo "batch_bench: $label printed $records records for $count files" >&2
    exit 1
  fi
}

# Prints one table row from $work/time, $work/counts and $work/records, and
# sets $rate to the files per second.
report() {
  local label=$1 count=$2 wall user sys peak
  read -r wall user sys peak <"$work/time"
  check_records "$label" "$count"
  rate=$(awk -v n="$count" -v s="$wall" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }')
  printf '%-12s %6d %8s %8s %12s %5d/%d/%d %7d %7d %8d\n' "$label" "$count" "$wall" "$rate" \
    "$(awk -v n="$count" -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", (u + s) * 1000 / n }')" \
    "$(sandbox_count plc connections)" "$(sandbox_count pds connections)" "$(sandbox_count instance connections)" \
    "$(sandbox_count pds POST /xrpc/com.atproto.server.createSession)" \
    "$(sandbox_count pds GET /xrpc/com.atproto.server.getServiceAuth)" \
    "$(sandbox_count instance POST /xrpc/dev.oxel.repo.uploadFile)"
}

verdict() { if "$@"; then echo met; else echo "NOT met"; fi; }

if [ -z "${LATENCY_ONLY:-}" ]; then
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
fi

# ---- The latency case ----
latency_entries=${LATENCY_ENTRIES:-200}
mkdir "$work/latency"
head -c $((latency_entries * 16384)) /dev/urandom | split -b 16384 -a 4 -d - "$work/latency/f"
for file in "$work"/latency/f*; do printf '{"file": "%s"}\n' "$file"; done >"$work/latency.jsonl"

# One row: files per second over the whole run and in its steady state,
# connections per host as the client made them (at the fronts for HTTP/2,
# else at the servers) and peak memory; sets $rate, $steady and $peak_mib.
latency_delay_ms=25
latency_row() {
  local label=$1 front=$2 wall user sys peak pds instance span
  read -r wall user sys peak <"$work/time"
  check_records "$label" "$latency_entries"
  rate=$(awk -v n="$latency_entries" -v s="$wall" 'BEGIN { printf "%.1f", (s > 0 ? n / s : 0) }')
  span=$(sandbox_count instance POST /xrpc/dev.oxel.repo.uploadFile span-ms)
  steady=$(awk -v n="$latency_entries" -v ms="$span" -v d="$latency_delay_ms" \
    'BEGIN { printf "%.1f", n * 1000 / (ms + 2 * d) }')
  peak_mib=$(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }')
  if [ "$front" = yes ]; then
    pds="$(sandbox_count pds-front connections) ($(sandbox_count pds-front h2) h2)"
    instance="$(sandbox_count instance-front connections) ($(sandbox_count instance-front h2) h2)"
  else
    pds=$(sandbox_count pds connections)
    instance=$(sandbox_count instance connections)
  fi
  printf '%-27s %6d %8s %8s %8s %14s %14s %8s %7d %7d\n' "$label" "$latency_entries" "$wall" "$rate" "$steady" \
    "$pds" "$instance" "$peak_mib" "$(sandbox_count pds POST /xrpc/com.atproto.server.createSession)" \
    "$(sandbox_count pds GET /xrpc/com.atproto.server.getServiceAuth)"
}

printf '\nlatency: %d files of 16 KiB, %d ms round trip (%d ms each way through a delaying proxy)\n' \
  "$latency_entries" $((2 * latency_delay_ms)) "$latency_delay_ms"
printf '%-27s %6s %8s %8s %8s %14s %14s %8s %7s %7s\n' run files "wall s" files/s steady "PDS conns" \
  "instance conns" "peak MiB" logins tokens
sandbox_options=(--delay "$latency_delay_ms" --spans)
measured_run "$oxel" upload --batch "$work/latency.jsonl" --jobs 1
latency_row "--jobs 1" no
rate_one=$rate peak_one=$peak_mib steady_one=$steady
measured_run "$oxel" upload --batch "$work/latency.jsonl" --jobs 8
latency_row "--jobs 8" no
rate_eight=$rate peak_eight=$peak_mib steady_eight=$steady
conns_eight=$(sandbox_count instance connections)
sandbox_options=(--delay "$latency_delay_ms" --spans --http2)
measured_run "$oxel" upload --batch "$work/latency.jsonl" --jobs 8
latency_row "--jobs 8, HTTP/2" yes
rate_h2=$rate peak_h2=$peak_mib steady_h2=$steady
h2_conns="$(sandbox_count pds-front connections)$(sandbox_count instance-front connections)"
sandbox_options=(--delay "$latency_delay_ms" --spans --https)
measured_run "$oxel" upload --batch "$work/latency.jsonl" --jobs 8
latency_row "--jobs 8, HTTP/1.1 over TLS" yes
rate_tls=$rate peak_tls=$peak_mib steady_tls=$steady
tls_conns=$(sandbox_count instance-front connections)
sandbox_options=(--delay "$latency_delay_ms" --connects-cost --spans)
measured_run "$oxel" upload --batch "$work/latency.jsonl" --jobs 8
latency_row "connect RTT, --jobs 8" no
rate_eight_connects=$rate
sandbox_options=(--delay "$latency_delay_ms" --connects-cost --spans --http2)
measured_run "$oxel" upload --batch "$work/latency.jsonl" --jobs 8
latency_row "connect RTT, HTTP/2" yes
rate_h2_connects=$rate

# Each entry's token is minted while the entry before it is on its way, so
# that one job costs about one round trip per file rather than two (mint,
# then upload): at least 1.8 times the 9.6 files/s and 1.5 times the 69
# files/s measured when every token was minted just before its upload.
printf 'goal: --jobs 1 at least 17.3 files/s: %s (%s)\n' \
  "$(verdict awk -v r="$rate_one" 'BEGIN { exit !(r >= 17.3) }')" "$rate_one"
printf 'goal: --jobs 8 at least 103.5 files/s: %s (%s)\n' \
  "$(verdict awk -v r="$rate_eight" 'BEGIN { exit !(r >= 103.5) }')" "$rate_eight"
speedup=$(awk -v a="$rate_eight" -v b="$rate_one" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')
speedup_h2=$(awk -v a="$rate_h2" -v b="$rate_one" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')
printf '(--jobs 8 is %s times as fast as --jobs 1; over HTTP/2 %s times)\n' "$speedup" "$speedup_h2"
connections_kept=false
[ "$conns_eight" -le 8 ] && [ "$tls_conns" -le 8 ] && [ "$h2_conns" = 11 ] && connections_kept=true
printf 'goal: at most 8 connections per host over HTTP/1.1, one over HTTP/2: %s\n' "$(verdict $connections_kept)"
printf 'goal: memory under 24 MiB: %s (%s / %s / %s / %s MiB)\n' \
  "$(verdict awk -v a="$peak_one" -v b="$peak_eight" -v c="$peak_h2" -v d="$peak_tls" \
    'BEGIN { exit !(a < 24 && b < 24 && c < 24 && d < 24) }')" "$peak_one" "$peak_eight" "$peak_h2" "$peak_tls"
# A round trip per file for each job is the most a steady state can give:
# 20 files/s for one job at 50 ms, 160 for eight. The whole run pays the
# round trips before its first upload on top (the directory, the login, the
# first tokens, and over TLS the handshake with the PDS).
limit_one=$(awk -v d="$latency_delay_ms" 'BEGIN { printf "%.0f", 1000 / (2 * d) }')
limit_eight=$((8 * limit_one))
printf 'steady state against its limit of %d files/s (%d for --jobs 1): --jobs 8 %s, HTTP/2 %s, HTTP/1.1 over TLS %s; --jobs 1 %s\n' \
  "$limit_eight" "$limit_one" "$steady_eight" "$steady_h2" "$steady_tls" "$steady_one"
printf 'HTTP/2 over one connection against HTTP/1.1 over eight: %s files/s against %s in plain HTTP, %s over TLS;\n' \
  "$rate_h2" "$rate_eight" "$rate_tls"
printf '  with a round trip for every TCP handshake, %s against %s in plain HTTP\n' "$rate_h2_connects" \
  "$rate_eight_connects"
