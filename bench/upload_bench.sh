#!/usr/bin/env bash
# Uploads a 1 MiB and a 1 GiB file to a local sandbox instance, once with
# oxel and once with curl -T to the same endpoint, several times each, and
# prints the median wall time and the median peak resident set size. Then a
# batch of 10 and one of 1000 entries, whose peak memory should be the same.
#
# oxel's time includes its login and token request; curl's run reuses a token
# fetched beforehand, so for small files the gap is mostly those two calls.
#
#   bench/upload_bench.sh [OXEL_BINARY [RUNS]]
#
# OXEL_BINARY defaults to the release build's; RUNS (per tool and size) to 5.
# The sandbox comes from $OXEL_SANDBOX or is built optimised in
# build/bench-sandbox, so that the server is not what is measured.
set -euo pipefail
cd "$(dirname "$0")/.."

oxel=${1:-build/release/oxel}
runs=${2:-5}
source bench/sandbox.sh
bench_prepare upload_bench "$oxel"

# A token for curl, by the same two calls oxel makes.
mint_token() {
  local pds
  pds=$(pds_url)
  upload_token "$pds" "$(login_token "$pds")"
}

# Runs a command under GNU time and prints "seconds kilobytes".
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null
  cat "$work/time"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Prints "median-seconds median-MiB" of `runs` runs of a command.
bench() {
  : >"$work/samples"
  for _ in $(seq "$runs"); do measure "$@" >>"$work/samples"; done
  printf '%s %s\n' "$(cut -d' ' -f1 "$work/samples" | median)" \
    "$(cut -d' ' -f2 "$work/samples" | median | awk '{ printf "%.1f", $1 / 1024 }')"
}

sandbox_start
token=$(mint_token)
endpoint="$OXEL_SERVER/xrpc/dev.oxel.repo.uploadFile"

printf '%-6s %-5s %12s %14s\n' size tool "median s" "peak RSS MiB"
for size_mib in 1 1024; do
  file="$work/payload-$size_mib.bin"
  head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
  label=$([ "$size_mib" -ge 1024 ] && echo "$((size_mib / 1024))GiB" || echo "${size_mib}MiB")
  read -r oxel_s oxel_mib < <(bench "$oxel" upload "$file")
  read -r curl_s curl_mib < <(bench curl -sSf -X POST -T "$file" -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/octet-stream' "$endpoint")
  printf '%-6s %-5s %12s %14s\n' "$label" oxel "$oxel_s" "$oxel_mib" "$label" curl "$curl_s" "$curl_mib"
  rm -f "$file"
done

printf '\n%-8s %12s %14s\n' entries "wall s" "peak RSS MiB"
small="$work/small.txt"
echo "a small file" >"$small"
for entries in 10 1000; do
  for _ in $(seq "$entries"); do printf '{"file": "%s", "tags": ["bench"]}\n' "$small"; done >"$work/manifest.jsonl"
  read -r seconds kib < <(measure "$oxel" upload --batch "$work/manifest.jsonl")
  printf '%-8s %12s %14s\n' "$entries" "$seconds" "$(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }')"
done
