#!/usr/bin/env bash
# Two instances of the demo configuration on one local Redis, acting as one
# router (`make run-cluster`): an ESME bound to either instance gets the
# receipts of what it submitted through the other. Stays in the foreground;
# Ctrl-C or SIGTERM stops the daemons first and Redis last, so that nothing
# a daemon writes while stopping is refused.
#
# Settings (environment or make variables):
#   TANDREL       the executable (default: build/tandrel of this tree)
#   CLUSTER_DIR   run directory (default: run-cluster, relative to the
#                 current directory): redis/, a/ and b/ under it
#   SMPP_PORT_A, SMPP_PORT_B   SMPP listeners (default 2775, 2776)
#   API_PORT_A, API_PORT_B     REST API and status page (default 8080, 8090)
#   HTTP_PORT_A, HTTP_PORT_B   messaging over HTTP (default 8081, 8091)
#   REDIS_PORT    Redis on 127.0.0.1 (default 6390, away from a system
#                 Redis on 6379)
#   REDIS_SERVER  the redis-server executable (default: from PATH)
#   START_WAIT, STOP_WAIT      seconds to wait for a start or a stop (60, 30)
#
# Each instance's tandrel.conf is written from demo/tandrel.conf on the
# first run and kept afterwards (ESMEs, routes, targets added to it stay);
# only the settings that wire the instances together (ports, the Redis
# address, the instance id) are set again on every start, so that the
# variables above always hold.
# shellcheck disable=SC2317  # stop() and its helpers run from the traps
set -euo pipefail

tree=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TANDREL=${TANDREL:-$tree/build/tandrel}
CLUSTER_DIR=${CLUSTER_DIR:-run-cluster}
SMPP_PORT_A=${SMPP_PORT_A:-2775}
SMPP_PORT_B=${SMPP_PORT_B:-2776}
API_PORT_A=${API_PORT_A:-8080}
API_PORT_B=${API_PORT_B:-8090}
HTTP_PORT_A=${HTTP_PORT_A:-8081}
HTTP_PORT_B=${HTTP_PORT_B:-8091}
REDIS_PORT=${REDIS_PORT:-6390}
REDIS_SERVER=${REDIS_SERVER:-redis-server}
START_WAIT=${START_WAIT:-60}
STOP_WAIT=${STOP_WAIT:-30}

fail() {
  echo "run-cluster: $*" >&2
  exit 1
}

# ---------------------------------------------------------------------------
# Checks, before anything is started.

for name in SMPP_PORT_A SMPP_PORT_B API_PORT_A API_PORT_B HTTP_PORT_A HTTP_PORT_B REDIS_PORT START_WAIT STOP_WAIT; do
  value=${!name}
  [[ $value =~ ^[0-9]+$ ]] || fail "$name must be a number, not \"$value\""
done
ports=("$SMPP_PORT_A" "$SMPP_PORT_B" "$API_PORT_A" "$API_PORT_B" "$HTTP_PORT_A" "$HTTP_PORT_B" "$REDIS_PORT")
for p in "${ports[@]}"; do
  ((p >= 1 && p <= 65535)) || fail "port $p is out of range"
done
[ "$(printf '%s\n' "${ports[@]}" | sort -u | wc -l)" -eq ${#ports[@]} ] ||
  fail "the seven ports must differ: ${ports[*]}"

case $TANDREL in /*) ;; *) TANDREL=$PWD/$TANDREL ;; esac
if [ ! -f "$TANDREL" ] || [ ! -x "$TANDREL" ]; then fail "no executable $TANDREL (run \"make daemon\", or set TANDREL)"; fi
command -v "$REDIS_SERVER" >/dev/null || fail "$REDIS_SERVER not found (scripts/install-deps.sh installs redis-server)"
command -v python3 >/dev/null || fail "python3 not found (scripts/install-deps.sh installs it)"

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Something already on a port would answer the readiness probes below in
# place of what this script starts: refuse instead.
for p in "${ports[@]}"; do
  if listening "$p"; then
    fail "port $p is in use (another run-cluster? set SMPP_PORT_A/B, API_PORT_A/B or REDIS_PORT)"
  fi
done

mkdir -p "$CLUSTER_DIR"
CLUSTER_DIR=$(cd "$CLUSTER_DIR" && pwd)
mkdir -p "$CLUSTER_DIR/redis" "$CLUSTER_DIR/a" "$CLUSTER_DIR/b"

# Writes dir/tandrel.conf from the demo configuration when there is none,
# then sets the wiring settings in its "base" (written back only when one
# of them changed, mode 0600 like `make run`'s copy: it holds secrets).
configure() {
  local dir=$1 id=$2 smpp=$3 api=$4 messaging=$5
  python3 - "$dir/tandrel.conf" "$tree/demo/tandrel.conf" "$id" "$smpp" "$api" "$messaging" "$REDIS_PORT" <<'EOF'
import json, os, sys

path, demo, instance, smpp, api, messaging, redis = sys.argv[1:]
created = not os.path.exists(path)
try:
    with open(demo if created else path) as f:
        config = json.load(f)
except ValueError as e:
    sys.exit(f"run-cluster: {demo if created else path} is not valid JSON ({e}); fix or remove it")
base = config.setdefault("base", {})
wiring = {
    "smpp.port": int(smpp),
    "api.port": int(api),
    "messaging.port": int(messaging),
    "state.backend": "redis",
    "state.redis.address": f"127.0.0.1:{redis}",
    "cluster.instance_id": instance,
}
if not created and all(base.get(k) == v for k, v in wiring.items()):
    sys.exit(0)
base.update(wiring)
config["base"] = dict(sorted(base.items()))
temporary = path + ".run-cluster"
fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    json.dump(config, f, indent=2, ensure_ascii=False)
    f.write("\n")
os.replace(temporary, path)
print(f"{'Demo configuration written to' if created else 'Cluster settings updated in'} {path}")
EOF
}

configure "$CLUSTER_DIR/a" a "$SMPP_PORT_A" "$API_PORT_A" "$HTTP_PORT_A"
configure "$CLUSTER_DIR/b" b "$SMPP_PORT_B" "$API_PORT_B" "$HTTP_PORT_B"

# ---------------------------------------------------------------------------
# Start and stop.

redis_pid=
pid_a=
pid_b=
stopping=
# The one child that `wait -n` reaped, and its status: `wait` no longer
# knows it.
reaped_pid=
reaped_status=

# Whether a child of this shell still runs (a zombie does not: it exited and
# waits to be reaped).
running() {
  local stat
  [ -n "$1" ] && read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# Waits up to STOP_WAIT seconds for each pid, then kills what is left with
# SIGKILL (the daemons' state survives that: it is in Redis).
await() {
  local deadline=$((SECONDS + STOP_WAIT)) pid left
  while :; do
    left=
    for pid in "$@"; do running "$pid" && left+=" $pid"; done
    [ -z "$left" ] && break
    if ((SECONDS >= deadline)); then
      echo "run-cluster: still running after ${STOP_WAIT}s, killing:$left" >&2
      # shellcheck disable=SC2086
      kill -KILL $left 2>/dev/null || true
      break
    fi
    sleep 0.1
  done
}

report_exit() {
  local name=$1 pid=$2 status=0
  [ -n "$pid" ] || return 0
  if [ "$pid" = "$reaped_pid" ]; then
    status=$reaped_status
  else
    wait "$pid" 2>/dev/null || status=$?
    # A signal that came before the trap was turned off interrupts the
    # first wait (128 + its number, the child not reaped): wait again. 127
    # means the first one did reap it, killed by that signal.
    local again
    for _ in 1 2 3; do
      ((status > 128)) || break
      again=0
      wait "$pid" 2>/dev/null || again=$?
      ((again == 127)) && break
      status=$again
    done
  fi
  echo "$name stopped (exit status $status)"
}

stop() {
  [ -n "$stopping" ] && return
  stopping=1
  # The second SIGTERM (make passes on the one it got from the process group
  # as well) and an impatient second Ctrl-C must not cut the stop short;
  # STOP_WAIT bounds it. One that came before this line runs on_signal once
  # more, which returns at once.
  trap '' INT TERM HUP
  [ -n "$redis_pid" ] || return 0
  local daemons=() pid
  for pid in "$pid_a" "$pid_b"; do
    if running "$pid"; then
      daemons+=("$pid")
      kill -TERM "$pid" 2>/dev/null || true
    fi
  done
  if [ ${#daemons[@]} -gt 0 ]; then
    echo "Stopping the instances ..."
    await "${daemons[@]}"
  fi
  report_exit "instance a" "$pid_a"
  report_exit "instance b" "$pid_b"
  if running "$redis_pid"; then
    kill -TERM "$redis_pid" 2>/dev/null || true
    await "$redis_pid"
  fi
  report_exit "redis-server" "$redis_pid"
  echo "Cluster stopped"
}

on_signal() {
  [ -n "$stopping" ] && return
  stop
  exit 0
}
trap on_signal INT TERM HUP
trap 'status=$?; stop; exit $status' EXIT

# Redis runs in a session of its own: the Ctrl-C that the terminal sends to
# the whole foreground group must not stop it before the daemons, which
# still write to it while they stop.
(cd "$CLUSTER_DIR/redis" && exec setsid "$REDIS_SERVER" --port "$REDIS_PORT" --bind 127.0.0.1 \
  --dir "$CLUSTER_DIR/redis" --daemonize no --save '' --appendonly yes --appendfsync always \
  --logfile redis.log </dev/null >/dev/null 2>&1) &
redis_pid=$!

# Whether port answers within START_WAIT seconds while pid runs; the log's
# tail goes to standard error when pid stopped first.
await_port() {
  local name=$1 pid=$2 port=$3 log=$4 deadline=$((SECONDS + START_WAIT))
  until listening "$port"; do
    if ! running "$pid"; then
      echo "run-cluster: $name exited before listening on port $port; the end of $log:" >&2
      tail -n 20 "$log" >&2 || true
      return 1
    fi
    if ((SECONDS >= deadline)); then
      echo "run-cluster: $name not listening on port $port after ${START_WAIT}s; see $log" >&2
      return 1
    fi
    sleep 0.1
  done
}

await_port redis-server "$redis_pid" "$REDIS_PORT" "$CLUSTER_DIR/redis/redis.log" || exit 1

# Each daemon's own output (the configuration dump, a line a second at INFO)
# goes to a file beside its application.log, so that the terminal stays
# readable.
(cd "$CLUSTER_DIR/a" && exec "$TANDREL" </dev/null >console.log 2>&1) &
pid_a=$!
(cd "$CLUSTER_DIR/b" && exec "$TANDREL" </dev/null >console.log 2>&1) &
pid_b=$!

await_port "instance a" "$pid_a" "$SMPP_PORT_A" "$CLUSTER_DIR/a/console.log" || exit 1
await_port "instance b" "$pid_b" "$SMPP_PORT_B" "$CLUSTER_DIR/b/console.log" || exit 1

cat <<EOF

Tandrel cluster running (Ctrl-C stops it):
  redis-server  127.0.0.1:$REDIS_PORT  (appendonly)   $CLUSTER_DIR/redis
  instance a    SMPP port $SMPP_PORT_A   status page http://127.0.0.1:$API_PORT_A/ui   $CLUSTER_DIR/a
  instance b    SMPP port $SMPP_PORT_B   status page http://127.0.0.1:$API_PORT_B/ui   $CLUSTER_DIR/b

Bind to either SMPP port as system_id "demo", password "demo" (the demo
configuration's ESME, answered by the built-in simulator). A submission with
registered_delivery through one instance gets its receipt on whichever
instance the ESME has a receiver or transceiver bind. Status pages: client
id "admin", secret "change-me-demo-secret" (each instance's tandrel.conf).
Logs: application.log and console.log in a/ and b/, redis.log in redis/.
EOF

# Stays here until a signal stops the cluster or one of the three exits on
# its own (then the others are stopped too).
status=0
exited=
wait -n -p exited "$redis_pid" "$pid_a" "$pid_b" || status=$?
reaped_pid=${exited:-}
reaped_status=$status
case $reaped_pid in
  "$redis_pid") name=redis-server ;;
  "$pid_a") name="instance a" ;;
  "$pid_b") name="instance b" ;;
  *) name="a process" ;;
esac
# A daemon ends with status 0 only when it was asked to stop: the terminal's
# Ctrl-C reaches the whole group, and bash runs no INT trap when the child
# it waits for handled the SIGINT itself and exited normally.
if [ "$status" -eq 0 ] && [ "$reaped_pid" != "$redis_pid" ]; then
  echo "$name stopped; stopping the cluster"
  exit 0
fi
echo "run-cluster: $name exited on its own (exit status $status); stopping the cluster" >&2
exit 1
