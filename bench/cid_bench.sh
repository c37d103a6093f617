#!/usr/bin/env bash
# Content IDs: what hashing beside the send costs, and what skipping content
# already recorded saves.
#
#   1. `oxel cid` of a 5 GiB sparse file against its known CID (worked out
#      apart from oxel), and its rate.
#   2. A 1 GiB upload against `curl -T` of the same file to the same endpoint
#      and against hashing the file alone (`oxel cid`), and `oxel cid`
#      against `openssl dgst -sha256`, with wall, user and system time and
#      peak memory, median of RUNS each: the ratio of the upload to the
#      slower of sending and hashing is the cost of the hash, which runs
#      beside the send; that of `oxel cid` to openssl is what its reading
#      costs beyond the hash itself.
#   3. A batch of 1,000 files of 1 KiB, then the same batch again with
#      --skip-recorded over the records of the first run (all recorded):
#      the time ratio of the re-run to the first run.
#
#   bench/cid_bench.sh [OXEL_BINARY [RUNS]]
#
# ONE_GIB_ONLY=1 runs the second part alone.
#
# OXEL_BINARY defaults to the release build's; RUNS to 5. The scratch files
# and the sandbox's store go to memory (/dev/shm) unless TMPDIR says
# otherwise, so that the sink is fast enough for the hash to show.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${TMPDIR:-}" ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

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

if [ -z "${ONE_GIB_ONLY:-}" ]; then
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
echo
fi

sandbox_start
pds=$(pds_url)
token=$(upload_token "$pds" "$(login_token "$pds")")
endpoint="$OXEL_SERVER/xrpc/dev.oxel.repo.uploadFile"

echo "== 1 GiB, median of $runs, uploads to bench/fast_sink.py"
file="$work/payload-1GiB.bin"
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$file"
# Logins and tokens come from the sandbox; the bytes go to a sink that only
# takes them, so that the sandbox's storing and hashing is not what is timed.
coproc sink { exec bench/fast_sink.py; }
sink_pid=$sink_PID
trap 'sandbox_stop 2>/dev/null; kill "$sink_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
read -r sink_port <&"${sink[0]}"
sink_server="http://127.0.0.1:$sink_port"
# "wall user system peak-MiB", each the median of `runs` runs of a command.
median_times() {
  : >"$work/samples"
  for _ in $(seq "$runs"); do
    /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >/dev/null
    cat "$work/time" >>"$work/samples"
  done
  local column
  for column in 1 2 3; do cut -d' ' -f"$column" "$work/samples" | median; done | tr '\n' ' '
  cut -d' ' -f4 "$work/samples" | median | awk '{ printf "%.1f\n", $1 / 1024 }'
}
read -r upload_s upload_u upload_y upload_m < <(OXEL_SERVER=$sink_server median_times "$oxel" upload "$file")
read -r curl_s curl_u curl_y curl_m < <(median_times curl -sSf -X POST -T "$file" -H "Authorization: Bearer $token" \
  -H 'Content-Type: application/octet-stream' "$sink_server/xrpc/dev.oxel.repo.uploadFile")
read -r hash_s hash_u hash_y hash_m < <(median_times "$oxel" cid "$file")
read -r ssl_s ssl_u ssl_y ssl_m < <(median_times openssl dgst -sha256 "$file")
rm -f "$file"
kill "$sink_pid"
printf '%-22s %7s %7s %7s %9s\n' "" "wall s" "user s" "sys s" "peak MiB"
printf '%-22s %7s %7s %7s %9s\n' "oxel upload" "$upload_s" "$upload_u" "$upload_y" "$upload_m" \
  "curl -T" "$curl_s" "$curl_u" "$curl_y" "$curl_m" "oxel cid" "$hash_s" "$hash_u" "$hash_y" "$hash_m" \
  "openssl dgst -sha256" "$ssl_s" "$ssl_u" "$ssl_y" "$ssl_m"
awk -v u="$upload_s" -v c="$curl_s" -v h="$hash_s" -v o="$ssl_s" 'BEGIN {
  slower = c > h ? c : h
  printf "upload to the slower of curl -T and oxel cid: %.2f (goal: at most 1.05)\n", u / slower
  printf "oxel cid to openssl dgst -sha256: %.2f (goal: at most 1.00)\n", h / o }'
[ -z "${ONE_GIB_ONLY:-}" ] || exit 0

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
