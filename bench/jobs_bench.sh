#!/usr/bin/env bash
# Batches at the widest --jobs against a local sandbox: that memory follows
# the number of jobs and not the length of the manifest, and that the
# sandbox takes the burst of connections such a batch opens.
#
# Memory: `oxel upload --jobs 64 --batch` of SMALL and LARGE entries (default
# 2,000 and 100,000; 100 distinct files of 1 KiB named over and over), each
# against a fresh sandbox, with the client's peak RSS under GNU time. Then
# the sandbox: RUNS runs (default 5) of SMALL entries at --jobs 64 with
# --retry 0, each of which must print every record.
#
#   bench/jobs_bench.sh [OXEL_BINARY [SMALL [LARGE [RUNS]]]]
#
# OXEL_BINARY defaults to the release build's. The sandbox comes from
# $OXEL_SANDBOX or is built optimised in build/bench-sandbox.
#
# Figures (optimised builds, 2-core machine at load 3-7): 2,000 entries
# 23.4 MiB, 100,000 entries 25.1 MiB (growth 1.7 MiB; in other runs 0.9 and
# 1.3); 5 of 5 sandbox runs complete. While the calling threads took turns
# driving the transfers, every one of about 130 threads (64 workers, 64
# minters) came to hold some of libcurl's blocks in glibc's per-thread cache,
# and 100,000 entries took 32.3 MiB against 25.1; 20,000 entries took 24 s
# of CPU then, 14 s now. Before one arena and a periodic trim (optimised
# build): 28.6 MiB for 2,000, 57.8 MiB for 100,000; sandbox runs failed with
# "connection reset by peer" (listen queue of 5).
set -euo pipefail
cd "$(dirname "$0")/.."

oxel=${1:-build/release/oxel}
small=${2:-2000}
large=${3:-100000}
runs=${4:-5}
source bench/sandbox.sh
bench_prepare jobs_bench "$oxel"

mkdir "$work/files"
head -c $((100 * 1024)) /dev/urandom | split -b 1024 -a 3 -d - "$work/files/f"
files=("$work"/files/f*)

# A manifest of COUNT entries naming the files in turn.
manifest() {
  local count=$1 i
  for ((i = 0; i < count; i++)); do
    printf '{"file": "%s", "mimeType": "application/octet-stream"}\n' "${files[i % ${#files[@]}]}"
  done >"$work/manifest.jsonl"
}

# Runs a --jobs 64 batch of COUNT entries on a fresh sandbox; sets $wall and
# $peak (KiB) and fails unless every entry printed its record.
batch_run() {
  local count=$1 records status=0
  manifest "$count"
  sandbox_start
  /usr/bin/time -f '%e %M' -o "$work/time" "$oxel" upload --jobs 64 --retry 0 --batch "$work/manifest.jsonl" \
    >"$work/records" 2>"$work/err" || status=$?
  sandbox_stop
  read -r wall peak <"$work/time"
  records=$(grep -c '"\$link"' "$work/records" || true)
  if [ "$status" -ne 0 ] || [ "$records" -ne "$count" ]; then
    echo "jobs_bench: $count entries: exit $status, $records records: $(tail -1 "$work/err")" >&2
    return 1
  fi
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "peak RSS of oxel upload --jobs 64 --batch"
batch_run "$small"
small_peak=$peak
printf '  %7d entries: %6s s, %s MiB\n' "$small" "$wall" "$(mib "$peak")"
batch_run "$large"
large_peak=$peak
printf '  %7d entries: %6s s, %s MiB\n' "$large" "$wall" "$(mib "$peak")"
growth=$((large_peak - small_peak))
printf '  growth %s MiB (goal: within 2 MiB, both under 32 MiB)\n' "$(mib "${growth#-}")"

echo "oxel-sandbox under $runs runs of $small entries at --jobs 64 --retry 0"
passed=0
for ((run = 1; run <= runs; run++)); do
  if batch_run "$small"; then passed=$((passed + 1)); fi
done
echo "  $passed of $runs runs printed every record"

ok=yes
[ "${growth#-}" -le 2048 ] || ok=no
[ "$small_peak" -lt 32768 ] && [ "$large_peak" -lt 32768 ] || ok=no
[ "$passed" -eq "$runs" ] || ok=no
echo "goals met: $ok"
[ "$ok" = yes ]
