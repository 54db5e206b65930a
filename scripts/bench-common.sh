# Helpers shared by the benchmark scripts: a work directory and the processes
# started into PIDS, both cleaned up on exit; free ports; waiting for a
# listener; CPU ticks and RSS of a process; fields of tandrel-bench's output.
# The sourcing script sets BENCH_NAME (for messages and the work directory);
# its first argument is the build directory (default build).

BUILD=${1:-build}
BENCH=$(cd "$BUILD" && pwd)/tandrel-bench
DAEMON=$(cd "$BUILD" && pwd)/tandrel
SECS=${SECONDS_EACH:-3}
SESSIONS=${SESSIONS:-8}
WINDOW=${WINDOW:-64}
TICK=$(getconf CLK_TCK)

[ -x "$BENCH" ] && [ -x "$DAEMON" ] || { echo "$BENCH_NAME: build $BUILD first (make build)" >&2; exit 1; }

WORK=$(mktemp -d "/tmp/$BENCH_NAME.XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  [ "${KEEP:-0}" = 1 ] && echo "$BENCH_NAME: work directory kept: $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

freePort() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits until something listens on 127.0.0.1:$1 (at most $2 seconds).
waitPort() {
  local i
  for ((i = 0; i < $2 * 10; ++i)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$BENCH_NAME: nothing listens on port $1" >&2
  return 1
}

# Starts the daemon in directory $1 (its tandrel.conf written there), its
# output in $1/out.log; waits for every port given after it, then for the
# upstream binds. DAEMON_PID is its process; exits the script when a port
# does not open.
startDaemonIn() {
  local dir=$1 port
  shift
  (cd "$dir" && exec "$DAEMON" >"$dir/out.log" 2>&1) &
  DAEMON_PID=$!
  PIDS+=("$DAEMON_PID")
  for port in "$@"; do
    waitPort "$port" 60 || { cat "$dir/out.log" >&2; exit 1; }
  done
  sleep "${BIND_WAIT:-1}"  # upstream binds
}

cpuTicks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rssMiB() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
field() { awk -v k="$2" '$0 ~ k {print $NF; exit}' "$1"; }
rate() { awk '/submits\/s/ {print $2; exit}' "$1"; }
pct() { awk -v w="$2" '/latency us/ {for (i = 1; i < NF; ++i) if ($i == w) print $(i + 1)}' "$1"; }
