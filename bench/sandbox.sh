# Shell functions for the benchmarks that run against oxel-sandbox; sourced,
# not run, from the top of the source tree.

# Sets $sandbox to the sandbox program: $OXEL_SANDBOX, or else an optimised
# build in build/bench-sandbox, so that the server is not what is measured.
sandbox_build() {
  sandbox=${OXEL_SANDBOX:-build/bench-sandbox/oxel-sandbox}
  if [ -z "${OXEL_SANDBOX:-}" ]; then
    cmake -S . -B build/bench-sandbox -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null &&
      cmake --build build/bench-sandbox -j2 --target oxel-sandbox >/dev/null
  fi
}

# Builds the sandbox, checks that it and the given tools (with GNU time and
# curl) are there, and makes the scratch directory $work, removed at exit
# together with a sandbox still running. BENCHMARK names the caller in
# complaints.
bench_prepare() {
  local benchmark=$1 tool
  shift
  sandbox_build
  for tool in "$@" "$sandbox" /usr/bin/time curl; do
    command -v "$tool" >/dev/null || { echo "$benchmark: $tool not found" >&2; exit 1; }
  done
  work=$(mktemp -d)
  trap 'sandbox_stop 2>/dev/null; rm -rf "$work"' EXIT
}

sandbox_pid=

# Starts a fresh sandbox, with the options given (such as --delay 25), and
# exports the environment it prints (OXEL_SERVER, OXEL_USER,
# OXEL_APP_PASSWORD, ...).
sandbox_start() {
  "$sandbox" "$@" >"$work/sandbox.out" &
  sandbox_pid=$!
  local tries=600
  until grep -qx ready "$work/sandbox.out"; do
    if ! kill -0 "$sandbox_pid" 2>/dev/null || [ $((tries -= 1)) -le 0 ]; then
      echo "bench: the sandbox did not start" >&2
      return 1
    fi
    sleep 0.05
  done
  local line
  while read -r line && [ "$line" != ready ]; do export "${line?}"; done <"$work/sandbox.out"
}

# Stops the sandbox. What its servers saw is left in $work/counts, one line
# each: "SERVER connections N" and "SERVER METHOD PATH N".
sandbox_stop() {
  [ -n "$sandbox_pid" ] || return 0
  kill -TERM "$sandbox_pid" 2>/dev/null
  wait "$sandbox_pid"
  sandbox_pid=
  sed '1,/^ready$/d' "$work/sandbox.out" >"$work/counts"
}

# One count of the last stopped sandbox, 0 when it has none:
#   sandbox_count pds connections
#   sandbox_count pds POST /xrpc/com.atproto.server.createSession
sandbox_count() {
  awk -v key="$*" '{ count = $NF; $NF = ""; sub(/ $/, "") } $0 == key { found = count } END { print found + 0 }' \
    "$work/counts"
}

# The string value of MEMBER in a JSON text, by a bash pattern, so that a
# loop of curl calls runs no process besides curl to read the answers.
json_string() {
  local pattern="\"$1\"[[:space:]]*:[[:space:]]*\"([^\"]*)\""
  [[ $2 =~ $pattern ]] && printf '%s' "${BASH_REMATCH[1]}"
}

# The sandbox user's PDS, from the directory.
pds_url() { json_string serviceEndpoint "$(curl -sSf "$OXEL_PLC_URL/$OXEL_USER")"; }

# An access token of a password login to PDS.
login_token() {
  json_string accessJwt "$(curl -sSf -H 'Content-Type: application/json' \
    -d "{\"identifier\":\"$OXEL_USER\",\"password\":\"$OXEL_APP_PASSWORD\"}" \
    "$1/xrpc/com.atproto.server.createSession")"
}

# A service-auth token for an upload, minted by PDS for the access token.
upload_token() {
  json_string token "$(curl -sSf -G -H "Authorization: Bearer $2" --data-urlencode "aud=$OXEL_AUD" \
    --data-urlencode "exp=$((EPOCHSECONDS + 3600))" --data-urlencode "lxm=dev.oxel.repo.uploadFile" \
    "$1/xrpc/com.atproto.server.getServiceAuth")"
}
