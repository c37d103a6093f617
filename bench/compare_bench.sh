#!/usr/bin/env bash
# Two builds of oxel side by side on the work that matters most: a 1 GiB
# upload and a batch of 1,000 files of 1 KiB, each build in turn against the
# same optimised sandbox, ROUNDS rounds. Prints every run and then, per
# build and task, the medians of wall time, CPU time (user + system) and peak
# RSS, so that a restructuring can show it costs nothing.
#
#   bench/compare_bench.sh BEFORE_BINARY AFTER_BINARY [ROUNDS]
#
# ROUNDS defaults to 3. The sandbox comes from $OXEL_SANDBOX or is built
# optimised in build/bench-sandbox.
set -euo pipefail
cd "$(dirname "$0")/.."

before=${1:?usage: bench/compare_bench.sh BEFORE_BINARY AFTER_BINARY [ROUNDS]}
after=${2:?usage: bench/compare_bench.sh BEFORE_BINARY AFTER_BINARY [ROUNDS]}
rounds=${3:-3}
source bench/sandbox.sh
bench_prepare compare_bench "$before" "$after"

head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/big.bin"
mkdir "$work/files"
head -c $((1000 * 1024)) /dev/urandom | split -b 1024 -a 5 -d - "$work/files/f"
for file in "$work"/files/f*; do
  printf '{"file": "%s", "mimeType": "application/octet-stream"}\n' "$file"
done >"$work/manifest.jsonl"

# Runs TASK with BUILD's binary under GNU time, appending
# "task build wall user sys peakKiB" to $work/runs.
timed() {
  local task=$1 build=$2
  shift 2
  /usr/bin/time -f "$task $build %e %U %S %M" -a -o "$work/runs" "$@" >"$work/records"
}

for ((round = 1; round <= rounds; round++)); do
  for build in before after; do
    binary=${!build}
    sandbox_start
    timed upload-1GiB "$build" "$binary" upload "$work/big.bin"
    timed batch-1000 "$build" "$binary" upload --batch "$work/manifest.jsonl"
    [ "$(grep -c '"\$link"' "$work/records")" -eq 1000 ] || { echo "compare_bench: $build: short batch" >&2; exit 1; }
    sandbox_stop
  done
done

echo "task build wall-s user-s sys-s peak-KiB"
cat "$work/runs"
echo
# The median of one column of the runs of TASK by BUILD.
median() {
  local task=$1 build=$2 column=$3
  awk -v t="$task" -v b="$build" '$1 == t && $2 == b { print '"$column"' }' "$work/runs" | sort -n |
    awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

echo "medians of $rounds: task build wall-s cpu-s peak-MiB"
for task in upload-1GiB batch-1000; do
  for build in before after; do
    printf '%s %s %s %s %.1f\n' "$task" "$build" "$(median "$task" "$build" '$3')" \
      "$(median "$task" "$build" '$4 + $5')" "$(median "$task" "$build" '$6 / 1024')"
  done
done
