#!/usr/bin/env bash
# A release larger than the PDS's request budget, against the reference PDS
# with its rate limits on (tests/interop, through build/dev/oxel-interop-stack):
# `oxel upload --batch` of ENTRIES small files (default 3,200: one token per
# file, more than the 3,000 calls a client address may make in 5 minutes) at
# --jobs JOBS (default 8). Prints oxel's exit status and standard error
# verbatim, the records it printed (and whether they are one per file, each
# once, in manifest order), the logins and token requests the PDS saw, the
# time taken, and the goals: exit 0, every record in order, one login, and at
# most 1.25 times the budget's own floor (the 5-minute window the budget
# opens again after, plus the tail sent in the next one).
#
#   bench/ratelimit_bench.sh [OXEL_BINARY [ENTRIES [JOBS]]]
#
# OXEL_BINARY defaults to the release build's. Needs root (for the stack's
# private network) and the interop packages (scripts/setup --interop); exits
# with status 77 and the reason when it cannot run here. Takes over 5 minutes
# once the batch paces itself by the PDS's limits.
set -euo pipefail
cd "$(dirname "$0")/.."

oxel=$(realpath "${1:-build/release/oxel}")
entries=${2:-3200}
jobs=${3:-8}
budget=3000
window=300

skip() {
  echo "ratelimit_bench: skipped: $*" >&2
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "the reference stack needs root for its private network"
[ -x "$oxel" ] || { echo "ratelimit_bench: $oxel not found" >&2; exit 1; }
status=0
scripts/setup --interop >/dev/null || status=$?
[ $status -eq 77 ] && skip "the reference PDS cannot be installed here"
[ $status -eq 0 ] || exit 1
cmake --preset dev >/dev/null
cmake --build --preset dev --target oxel-interop-stack >/dev/null

work=$(mktemp -d)
stack_pid=
stop_stack() {
  [ -n "$stack_pid" ] || return 0
  kill -TERM "$stack_pid" 2>/dev/null
  wait "$stack_pid" || true
  stack_pid=
}
trap 'stop_stack; rm -rf "$work"' EXIT

# Distinct contents, so that every upload stores a new blob.
mkdir "$work/files"
head -c $((entries * 64)) /dev/urandom | split -b 64 -a 5 -d - "$work/files/f"
for file in "$work"/files/f*; do printf '{"file": "%s"}\n' "$file"; done >"$work/release.jsonl"
"$oxel" cid --batch "$work/release.jsonl" | cut -d' ' -f1 >"$work/expected-cids"

build/dev/oxel-interop-stack --rate-limits >"$work/stack.out" &
stack_pid=$!
tries=1800
until grep -qx ready "$work/stack.out"; do
  if ! kill -0 "$stack_pid" 2>/dev/null || [ $((tries -= 1)) -le 0 ]; then
    echo "ratelimit_bench: the reference stack did not start" >&2
    exit 1
  fi
  sleep 0.1
done
mapfile -t stack_env < <(sed '/^ready$/,$d' "$work/stack.out")

start=$(date +%s.%N)
run_status=0
nsenter -t "$stack_pid" -n -m -- env "${stack_env[@]}" \
  "$oxel" upload --jobs "$jobs" --batch "$work/release.jsonl" >"$work/records" 2>"$work/stderr" || run_status=$?
seconds=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
stop_stack
sed '1,/^ready$/d' "$work/stack.out" >"$work/counts"

pds_count() { awk -v nsid="$1" '$1 == "pds" && $2 == nsid { found = $3 } END { print found + 0 }' "$work/counts"; }
# The blob CID of each record, the first "$link" of its line.
awk 'match($0, /"\$link": *"[^"]*"/) { cid = substr($0, RSTART, RLENGTH); sub(/^"\$link": *"/, "", cid)
  sub(/"$/, "", cid); print cid }' "$work/records" >"$work/record-cids"
records=$(wc -l <"$work/record-cids")
logins=$(pds_count com.atproto.server.createSession)
tokens=$(pds_count com.atproto.server.getServiceAuth)
# The records printed must be those of the first files, in order, each once.
in_order=no
head -n "$records" "$work/expected-cids" | cmp -s - "$work/record-cids" && in_order=yes
# The floor: every window but the last waited out whole (the calls are a
# token per file and the login), then the tail in the last one. The bound
# leaves the tail to the 25 % (at this size it is some 200 calls, a second or
# two), which is stricter than 1.25 x (windows + tail).
windows=$(((entries + 1 + budget - 1) / budget))
floor=$(((windows - 1) * window))
bound=$(awk -v f="$floor" 'BEGIN { printf "%.0f", f * 1.25 }')

printf 'ratelimit_bench: %d files of 64 bytes, --jobs %d, the reference PDS with its rate limits on (%d calls per %d s)\n' \
  "$entries" "$jobs" "$budget" "$window"
printf 'standard error of oxel (verbatim):\n'
sed 's/^/  | /' "$work/stderr"
printf '%-36s %s\n' "exit status" "$run_status" "records printed" "$records of $entries" \
  "those of the first files, in order" "$in_order" "logins at the PDS" "$logins" "token requests at the PDS" "$tokens" \
  "time" "$seconds s"

verdict() { if "$@"; then echo met; else echo "NOT met"; fi; }
every_record() { [ "$records" -eq "$entries" ] && [ "$in_order" = yes ]; }
goal_exit=$(verdict [ "$run_status" -eq 0 ])
goal_records=$(verdict every_record)
goal_login=$(verdict [ "$logins" -eq 1 ])
# Only a batch that finished can have met its time.
in_time() { [ "$run_status" -eq 0 ] && awk -v s="$seconds" -v b="$bound" 'BEGIN { exit !(s <= b) }'; }
goal_time=$(verdict in_time)
printf 'goal: exit status 0: %s\n' "$goal_exit"
printf 'goal: %d records, each once, in manifest order: %s\n' "$entries" "$goal_records"
printf 'goal: one login: %s\n' "$goal_login"
printf 'goal: done within %d s (1.25 x the floor of %d s of waiting for the window; the tail within it): %s\n' \
  "$bound" "$floor" "$goal_time"
[ "$goal_exit$goal_records$goal_login$goal_time" = metmetmetmet ]
