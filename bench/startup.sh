#!/usr/bin/env bash
# Start-up cost of oxel beside curl's: the version line and a command's help
# do no network, file or crypto work, so their time is the process start-up
# itself. Prints the mean wall time of each command, and its peak memory.
#
#   bench/startup.sh OXEL_BINARY [RUNS]
set -uo pipefail

oxel=${1:?usage: bench/startup.sh OXEL_BINARY [RUNS]}
runs=${2:-200}
commands=("$oxel --version" "$oxel upload -h" "curl --version")

for command in "${commands[@]}"; do
  if ! $command >/dev/null 2>&1; then
    echo "startup: note: '$command' exits with a failure status; timed all the same" >&2
  fi
done

# The mean of RUNS runs in milliseconds, measured with a plain loop when
# hyperfine is not installed.
loop_mean_ms() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do $1 >/dev/null 2>&1; done
  end=$(date +%s%N)
  echo "scale=3; ($end - $start) / $runs / 1000000" | bc
}

if command -v hyperfine >/dev/null; then
  hyperfine --shell=none --ignore-failure --warmup 10 --runs "$runs" --style basic "${commands[@]}" 2>&1 |
    grep -E '^(Benchmark|  Time|  Range)'
else
  for command in "${commands[@]}"; do
    printf '%-40s %8s ms (mean of %d)\n' "$command" "$(loop_mean_ms "$command")" "$runs"
  done
fi

if [ -x /usr/bin/time ]; then
  for command in "${commands[@]}"; do
    printf '%-40s peak memory %s KiB\n' "$command" "$(/usr/bin/time -f %M $command 2>&1 >/dev/null | tail -n 1)"
  done
fi
