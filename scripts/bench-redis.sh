#!/usr/bin/env bash
# Relayed throughput with the durable state in Redis next to the journal,
# same load, same run:
#
#   scripts/bench-redis.sh [BUILD_DIR]      (default build)
#
# One fake SMSC; the daemon runs twice, once with "state.backend" "journal"
# and once with "redis" (a redis-server started for the run, no
# persistence), each for SECONDS_EACH (3) seconds with SESSIONS (8) sessions
# and WINDOW (64). Prints submits per second, latency percentiles and the
# daemon's CPU per relayed message (Redis's own CPU not counted).
set -u

HERE=$(cd "$(dirname "$0")" && pwd)
BENCH_NAME=tandrel-bench-redis
. "$HERE/bench-common.sh"
command -v redis-server >/dev/null || { echo "$BENCH_NAME: redis-server is not installed" >&2; exit 1; }

SMSC=$(freePort); REDIS=$(freePort)
"$BENCH" fake-smsc --port "$SMSC" >"$WORK/fake.log" 2>&1 &
PIDS+=($!)
mkdir -p "$WORK/redis"
redis-server --port "$REDIS" --bind 127.0.0.1 --save "" --appendonly no --dir "$WORK/redis" \
  >"$WORK/redis/out.log" 2>&1 &
PIDS+=($!)
waitPort "$SMSC" 10 && waitPort "$REDIS" 10 || exit 1

run() {  # $1 backend
  local smpp api extra="" dir="$WORK/$1"
  smpp=$(freePort); api=$(freePort)
  [ "$1" = redis ] && extra="\"state.backend\": \"redis\", \"state.redis.address\": \"127.0.0.1:$REDIS\", \"cluster.instance_id\": \"bench\","
  mkdir -p "$dir"
  cat >"$dir/tandrel.conf" <<CONF
{
  "base": {$extra "smpp.port": $smpp, "api.port": $api, "log.level": "WARNING",
           "smpp.max_connections_per_ip": 5000, "smpp.trusted_networks": ["127.0.0.0/8"]},
  "cdr": {"mode": "none"},
  "esme": [{"systemid": "bench", "password": "bench", "tpslimit": 65535, "sharedtargetsetid": "ts1"}],
  "routes-mo": [], "routes-mt": [],
  "targetsets": [{"id": "ts1", "name": "ts1", "submits_enabled": true, "targets": [
    {"name": "fake", "host": "127.0.0.1", "port": $SMSC, "bindqty": 4, "systemid": "router",
     "password": "pw", "systemtype": "", "weight": 1, "tpslimit": 1000000, "admindown": false}]}]
}
CONF
  chmod 600 "$dir/tandrel.conf"
  (cd "$dir" && exec "$DAEMON" >"$dir/out.log" 2>&1) &
  local pid=$!
  PIDS+=($pid)
  waitPort "$smpp" 30 || { cat "$dir/out.log" >&2; exit 1; }
  sleep 1  # upstream binds
  local before after sent
  before=$(cpuTicks "$pid")
  "$BENCH" load --port "$smpp" --system-id bench --password bench --sessions "$SESSIONS" \
    --window "$WINDOW" --duration "$SECS" --connect-timeout 60 >"$dir/load.txt" 2>&1
  after=$(cpuTicks "$pid")
  sent=$(field "$dir/load.txt" "submits sent")
  printf '| %-7s | %s | %s | %s | %s |\n' "$1" "$(rate "$dir/load.txt")" "$(pct "$dir/load.txt" p50)" \
    "$(pct "$dir/load.txt" p99)" \
    "$(awk -v d=$((after - before)) -v t="$TICK" -v n="${sent:-0}" 'BEGIN {if (n > 0) printf "%.2f", d / t * 1e6 / n}')"
  kill "$pid"; wait "$pid" 2>/dev/null
}

echo "| State | submit_sm/s | p50 us | p99 us | daemon CPU us/msg |"
echo "|---|---|---|---|---|"
run journal
run redis
