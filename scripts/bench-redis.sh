#!/usr/bin/env bash
# Relayed throughput with the durable state in Redis next to the journal,
# same load, same run:
#
#   scripts/bench-redis.sh [BUILD_DIR]      (default build)
#
# A fake SMSC that answers every submission with a receipt; the daemon runs
# twice, once with "state.backend" "journal" and once with "redis" (a
# redis-server started for the run, no persistence), each for SECONDS_EACH
# (3) seconds with SESSIONS (8) sessions and WINDOW (64), every submission
# asking for its receipt. Prints submits and receipts per second, latency
# percentiles and the daemon's CPU per relayed message (Redis's own CPU not
# counted); then, for the Redis run, the Redis commands per message with
# its receipt (INFO commandstats) and Redis's memory per message id it
# tracks (INFO memory, IDS ids whose receipts never come).
set -u

HERE=$(cd "$(dirname "$0")" && pwd)
BENCH_NAME=tandrel-bench-redis
. "$HERE/bench-common.sh"
command -v redis-server >/dev/null || { echo "$BENCH_NAME: redis-server is not installed" >&2; exit 1; }
IDS=${IDS:-100000}

SMSC=$(freePort); SILENT=$(freePort); REDIS=$(freePort)
"$BENCH" fake-smsc --port "$SMSC" --receipt-delay-ms 0 >"$WORK/fake.log" 2>&1 &
PIDS+=($!)
"$BENCH" fake-smsc --port "$SILENT" >"$WORK/silent.log" 2>&1 &
PIDS+=($!)
mkdir -p "$WORK/redis"
redis-server --port "$REDIS" --bind 127.0.0.1 --save "" --appendonly no --dir "$WORK/redis" \
  >"$WORK/redis/out.log" 2>&1 &
PIDS+=($!)
waitPort "$SMSC" 10 && waitPort "$SILENT" 10 && waitPort "$REDIS" 10 || exit 1
rcli() { redis-cli -p "$REDIS" "$@"; }

# Sum of calls over every command of INFO commandstats.
commandCalls() { rcli INFO commandstats | tr -d '\r' | awk -F'[=,:]' '/^cmdstat_/ {n += $3} END {print n + 0}'; }
usedMemory() { rcli INFO memory | tr -d '\r' | awk -F: '$1 == "used_memory" {print $2}'; }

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
  "esme": [{"systemid": "bench", "password": "bench", "tpslimit": 65535, "sharedtargetsetid": "ts1"},
           {"systemid": "benchid", "password": "bench", "tpslimit": 65535, "sharedtargetsetid": "ts2"}],
  "routes-mo": [], "routes-mt": [],
  "targetsets": [{"id": "ts1", "name": "ts1", "submits_enabled": true, "targets": [
    {"name": "fake", "host": "127.0.0.1", "port": $SMSC, "bindqty": 4, "systemid": "router",
     "password": "pw", "systemtype": "", "weight": 1, "tpslimit": 1000000, "admindown": false}]},
    {"id": "ts2", "name": "ts2", "submits_enabled": true, "targets": [
    {"name": "silent", "host": "127.0.0.1", "port": $SILENT, "bindqty": 1, "systemid": "router",
     "password": "pw", "systemtype": "", "weight": 1, "tpslimit": 1000000, "admindown": false}]}]
}
CONF
  chmod 600 "$dir/tandrel.conf"
  startDaemonIn "$dir" "$smpp"
  local pid=$DAEMON_PID
  [ "$1" = redis ] && rcli CONFIG RESETSTAT >/dev/null
  local before after sent
  before=$(cpuTicks "$pid")
  "$BENCH" load --port "$smpp" --system-id bench --password bench --sessions "$SESSIONS" \
    --window "$WINDOW" --duration "$SECS" --registered-delivery 1 --connect-timeout 60 \
    >"$dir/load.txt" 2>&1
  after=$(cpuTicks "$pid")
  sent=$(field "$dir/load.txt" "submits sent")
  if [ "$1" = redis ]; then REDIS_RATE=$(rate "$dir/load.txt"); else JOURNAL_RATE=$(rate "$dir/load.txt"); fi
  printf '| %-7s | %s | %s | %s | %s | %s |\n' "$1" "$(rate "$dir/load.txt")" \
    "$(awk '/^  receipts/ {print $2 " of " substr($4, 1, length($4) - 1); exit}' "$dir/load.txt")" "$(pct "$dir/load.txt" p50)" \
    "$(pct "$dir/load.txt" p99)" \
    "$(awk -v d=$((after - before)) -v t="$TICK" -v n="${sent:-0}" 'BEGIN {if (n > 0) printf "%.2f", d / t * 1e6 / n}')"
  if [ "$1" = redis ]; then
    sleep 1  # the last receipts' writes
    COMMANDS=$(awk -v c="$(commandCalls)" -v n="${sent:-0}" 'BEGIN {if (n > 0) printf "%.2f", c / n}')
    # Ids whose receipts never come: what Redis holds for each.
    local keys0 mem0 keys1 mem1
    keys0=$(rcli DBSIZE); mem0=$(usedMemory)
    "$BENCH" load --port "$smpp" --system-id benchid --password bench --sessions 1 --window 64 \
      --count "$IDS" --registered-delivery 1 --receipt-wait 0 --connect-timeout 60 >"$dir/ids.txt" 2>&1
    sleep 1
    keys1=$(rcli DBSIZE); mem1=$(usedMemory)
    PER_ID=$(awk -v m=$((mem1 - mem0)) -v k=$((keys1 - keys0)) 'BEGIN {if (k > 0) printf "%.0f bytes (%d ids)", m / k, k}')
  fi
  kill "$pid"; wait "$pid" 2>/dev/null
}

echo "| State | submit_sm/s | receipts received | p50 us | p99 us | daemon CPU us/msg |"
echo "|---|---|---|---|---|---|"
COMMANDS=""; PER_ID=""; REDIS_RATE=0; JOURNAL_RATE=0
run journal
run redis
echo
echo "Redis commands per relayed message with its receipt: ${COMMANDS:-n/a} (target <= 5)"
awk -v r="$REDIS_RATE" -v j="$JOURNAL_RATE" 'BEGIN {if (j > 0) printf "Redis relay with receipts / journal: %.2f (target >= 0.5)\n", r / j}' 
echo "Redis memory per tracked message id: ${PER_ID:-n/a} (target <= 150 bytes)"
