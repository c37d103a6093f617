#!/usr/bin/env bash
# Content IDs: what hashing beside the send costs, and what skipping content
# already recorded saves.
#
#   1. `oxel cid` of a 5 GiB sparse file against its known CID (worked out
#      apart from oxel), and its rate.
#   2. A 1 GiB upload against `curl -T` of the same file to the same endpoint
#      and against hashing the file alone (`oxel cid`), median of RUNS each:
#      the ratio of the upload to the slower of the two is the cost of the
#      hash, which runs beside the send.
#   3. A batch of 1,000 files of 1 KiB, then the same batch again with
#      --skip-recorded over the records of the first run (all recorded):
#      the time ratio of the re-run to the first run.
#
#   bench/cid_bench.sh [OXEL_BINARY [RUNS]]
#
# OXEL_BINARY defaults to the release build's; RUNS to 5.
set -euo pipefail
cd "$(dirname "$0")/.."

oxel=${1:-build/release/oxel}
runs=${2:-5}
source bench/sandbox.sh
bench_prepare cid_bench "$oxel"

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Wall seconds of one run of a command, its output discarded.
seconds() {
  /usr/bin/time -f '%e' -o "$work/time" "$@" >/dev/null
  cat "$work/time"
}

# Median wall seconds of `runs` runs of a command.
median_seconds() {
  for _ in $(seq "$runs"); do seconds "$@"; done | median
}

echo "== CID of a 5 GiB sparse file"
sparse="$work/sparse-5GiB"
truncate -s 5G "$sparse"
want=bafkreid7a3dcguvoxwaslmvbqqpcxhq77s7nmaxtqhb5zmzaaiaoha6r2u
start=$(date +%s.%N)
got=$("$oxel" cid "$sparse" | cut -d' ' -f1)
end=$(date +%s.%N)
rm -f "$sparse"
awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f s, %.0f MiB/s\n", e - s, 5120 / (e - s) }'
if [ "$got" != "$want" ]; then
  echo "cid_bench: got $got, want $want" >&2
  exit 1
fi
echo "matches the known CID $want"

sandbox_start
pds=$(pds_url)
token=$(upload_token "$pds" "$(login_token "$pds")")
endpoint="$OXEL_SERVER/xrpc/dev.oxel.repo.uploadFile"

echo
echo "== 1 GiB upload, median of $runs"
file="$work/payload-1GiB.bin"
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$file"
upload_s=$(median_seconds "$oxel" upload "$file")
curl_s=$(median_seconds curl -sSf -X POST -T "$file" -H "Authorization: Bearer $token" \
  -H 'Content-Type: application/octet-stream' "$endpoint")
hash_s=$(median_seconds "$oxel" cid "$file")
rm -f "$file"
awk -v u="$upload_s" -v c="$curl_s" -v h="$hash_s" 'BEGIN {
  slower = c > h ? c : h
  printf "oxel upload %.2f s; curl -T %.2f s; hashing alone (oxel cid) %.2f s; ratio to the slower %.2f\n",
    u, c, h, u / slower }'

echo
echo "== batch of 1,000 files of 1 KiB, then the re-run that skips them all"
mkdir "$work/files"
for i in $(seq 1000); do
  head -c 1024 /dev/urandom >"$work/files/$i"
  printf '{"file": "%s"}\n' "$work/files/$i"
done >"$work/release.jsonl"
# Wall seconds of a shell command line.
shell_seconds() {
  /usr/bin/time -f '%e' -o "$work/time" sh -c "$1" 2>>"$work/rerun.err"
  cat "$work/time"
}
: >"$work/firsts"
: >"$work/reruns"
for _ in $(seq "$runs"); do
  shell_seconds "'$oxel' upload --batch '$work/release.jsonl' > '$work/refs.jsonl'" >>"$work/firsts"
  : >"$work/rerun.err"
  shell_seconds "'$oxel' upload --batch '$work/release.jsonl' --skip-recorded '$work/refs.jsonl' >> '$work/refs.jsonl'" \
    >>"$work/reruns"
done
first_s=$(median <"$work/firsts")
rerun_s=$(median <"$work/reruns")
records=$(wc -l <"$work/refs.jsonl")
awk -v f="$first_s" -v r="$rerun_s" -v n="$records" 'BEGIN {
  printf "median of the first runs %.2f s; of the re-runs %.2f s; ratio %.2f; %d records in the file\n", f, r, r / f, n }'
cat "$work/rerun.err"
