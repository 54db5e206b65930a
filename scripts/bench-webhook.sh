#!/usr/bin/env bash
# Receipts delivered as webhook calls, from submit_sm to the receiver's 204:
#
#   scripts/bench-webhook.sh [BUILD_DIR]      (default build)
#
# A fake SMSC that answers every submission with its receipt at once, and
# the daemon with the journal and ESME "bench" with "delivery": "webhook"
# (and a webhook_secret, so that every call is signed as in production)
# whose webhook_url is tandrel-bench webhook-sink on loopback. Submissions
# come from tandrel-bench load on SESSIONS (8) transmitter sessions with
# WINDOW (64), every one asking for its receipt: a transmitter bind is
# enough, since the receipts leave by webhook and never as deliver_sm, so
# the load must not wait for them. Two runs, a fresh daemon each:
#
#   steady   RATE (10000) submits per second, open loop (RATE=0: windows
#            kept full); the road as a whole, submit to call. The daemon's
#            CPU per delivered call is the whole road's (submit, receipt,
#            queue, call). More submits accepted than calls delivered over
#            the window means the calls fall behind and the queue grows.
#   backlog  BACKLOG (WARMUP + SECONDS_EACH x 20000) receipts queued while
#            the sink holds its door shut, then the calls alone: how fast the
#            webhook road empties a queue, and its own CPU per call.
#
# In both the sink lets WARMUP (5000) calls pass and measures SECONDS_EACH
# (3) seconds; from the same start this script reads the daemon's CPU, its
# threads' CPU and its webhookDelivered_ESME counter over SECONDS_EACH of
# its own (the sink answers on until told, so no call fails inside it), and
# at the end compares the counter with every call the sink answered. The
# fake SMSC's, the load generator's and the sink's CPU are not the daemon's.
# Threads carry no names: the busiest is given by start order (#1 is the
# main thread), with the time it spent on a core and the time it waited for
# one. KEEP=1 keeps the work directory.
set -u

HERE=$(cd "$(dirname "$0")" && pwd)
BENCH_NAME=tandrel-bench-webhook
. "$HERE/bench-common.sh"
WARMUP=${WARMUP:-5000}
RATE=${RATE:-10000}
BACKLOG=${BACKLOG:-$((WARMUP + SECS * 20000))}
TARGET=10000

SMSC=$(freePort)
"$BENCH" fake-smsc --port "$SMSC" --receipt-delay-ms 0 >"$WORK/fake.log" 2>&1 &
PIDS+=("$!")
waitPort "$SMSC" 10 || exit 1

# The daemon's /metrics into a file: one reading serves every series taken
# at that moment.
readMetrics() { curl -s --max-time 5 "http://127.0.0.1:$1/metrics" >"$2"; }  # $1 API port, $2 file
# A series of a reading (exact name and labels), 0 while absent.
series() {  # $1 file, $2 series
  awk -v k="$2 " 'index($0, k) == 1 {v = $2} END {printf "%.0f\n", v + 0}' "$1"
}
DELIVERED='tandrel_webhookDelivered_ESME{esme="bench"}'
SUBMITS=tandrel_smppSubmitSMResp
# Calls not yet delivered: in the deliver queue, or taken by the relay.
waiting() {  # $1 file
  echo $(($(series "$1" tandrel_sysDeliverSMQueue_fifo_queue_size) + \
    $(series "$1" 'tandrel_webhookQueue_ESME{esme="bench"}')))
}
# Each thread of a process: "tid ns-on-a-CPU ns-waiting-for-one" per line.
# The waiting tells a thread short of a core from one that has nothing to do.
threadTimes() {
  local t run wait rest
  for t in /proc/"$1"/task/*; do
    read -r run wait rest 2>/dev/null <"$t/schedstat" && echo "${t##*/} $run $wait"
  done
}
# Per thread over the window: "order running waiting" (start order from 1,
# shares of one core in %), busiest first. $1 before, $2 after, $3 seconds.
threadShares() {
  awk -v s="$3" 'NR == FNR {r[$1] = $2; w[$1] = $3; next}
    ($1 in r) {print $1, ($2 - r[$1]) / 1e7 / s, ($3 - w[$1]) / 1e7 / s}' "$1" "$2" |
    sort -n | awk '{printf "%d %.0f %.0f\n", NR, $2, $3}' | sort -k2,2nr
}

ROWS=()
NOTES=()

run() {  # $1 steady|backlog
  local kind=$1 dir="$WORK/$1" smpp api sink sinkPid pid loadPid=""
  smpp=$(freePort); api=$(freePort); sink=$(freePort)
  mkdir -p "$dir"
  local hold=()
  [ "$kind" = backlog ] && hold=(--hold)
  # The sink reports once its window is measured, then answers until told.
  "$BENCH" webhook-sink --port "$sink" --warmup "$WARMUP" --seconds "$SECS" --timeout 60 --linger "${hold[@]}" \
    >"$dir/sink.txt" 2>&1 &
  sinkPid=$!
  PIDS+=("$sinkPid")
  waitPort "$sink" 10 || exit 1
  cat >"$dir/tandrel.conf" <<CONF
{
  "base": {"state.backend": "journal", "smpp.port": $smpp, "api.port": $api, "log.level": "WARNING",
           "smpp.max_connections_per_ip": 5000, "smpp.trusted_networks": ["127.0.0.0/8"],
           "messaging.allow_private_callbacks": true},
  "cdr": {"mode": "none"},
  "esme": [{"systemid": "bench", "password": "bench", "tpslimit": 65535, "sharedtargetsetid": "ts1",
            "delivery": "webhook", "webhook_url": "http://127.0.0.1:$sink/receipts",
            "webhook_secret": "bench-webhook-secret"}],
  "routes-mo": [], "routes-mt": [],
  "targetsets": [{"id": "ts1", "name": "ts1", "submits_enabled": true, "targets": [
    {"name": "fake", "host": "127.0.0.1", "port": $SMSC, "bindqty": 4, "systemid": "router",
     "password": "pw", "systemtype": "", "weight": 1, "tpslimit": 1000000, "admindown": false}]}]
}
CONF
  chmod 600 "$dir/tandrel.conf"
  startDaemonIn "$dir" "$smpp" "$api"
  pid=$DAEMON_PID

  local load=(--port "$smpp" --system-id bench --password bench --sessions "$SESSIONS" --window "$WINDOW"
    --bind tx --registered-delivery 1 --connect-timeout 30)
  if [ "$kind" = steady ]; then
    echo "$BENCH_NAME: steady, ${RATE} submits/s (0: windows full), $SESSIONS x $WINDOW" >&2
    [ "$RATE" != 0 ] && load+=(--rate "$RATE")
    # Stopped once the window is over.
    "$BENCH" load "${load[@]}" --duration $((SECS * 10 + 120)) >"$dir/load.txt" 2>&1 &
    loadPid=$!
    PIDS+=("$loadPid")
  else
    echo "$BENCH_NAME: backlog, $BACKLOG receipts queued, then the calls alone" >&2
    "$BENCH" load "${load[@]}" --count "$BACKLOG" >"$dir/load.txt" 2>&1 || cat "$dir/load.txt" >&2
    # The last receipts follow the last answers within moments.
    local accepted i
    accepted=$(awk '/ESME_ROK/ {print $NF; exit}' "$dir/load.txt")
    # Not long: the first calls wait at the sink's door, and the daemon
    # gives an attempt 10 s.
    for ((i = 0; i < 30; ++i)); do
      readMetrics "$api" "$dir/metrics.txt"
      [ "$(waiting "$dir/metrics.txt")" -ge "${accepted:-0}" ] && break
      sleep 0.1
    done
    kill -USR1 "$sinkPid"
  fi

  # The daemon is read over a window of this script's, SECONDS_EACH long
  # from the sink's start line; the sink answers on after its own window
  # (--linger), so that no call fails at the edge of this one.
  until grep -q '^measuring' "$dir/sink.txt"; do
    kill -0 "$sinkPid" 2>/dev/null || break
    [ -n "$loadPid" ] && ! kill -0 "$loadPid" 2>/dev/null && break
    sleep 0.02
  done
  if ! grep -q '^measuring' "$dir/sink.txt"; then
    echo "$BENCH_NAME: $kind: the sink saw no warm-up; its output, the load's and the daemon's:" >&2
    cat "$dir/sink.txt" "$dir/load.txt" "$dir/out.log" >&2
    exit 1
  fi
  local before after started ended delivered0 delivered1 submits0 submits1 left i
  readMetrics "$api" "$dir/metrics-before.txt"
  before=$(cpuTicks "$pid")
  started=$(date +%s.%N)
  threadTimes "$pid" >"$dir/threads-before.txt"
  sleep "$SECS"
  readMetrics "$api" "$dir/metrics-after.txt"
  after=$(cpuTicks "$pid")
  ended=$(date +%s.%N)
  threadTimes "$pid" >"$dir/threads-after.txt"
  delivered0=$(series "$dir/metrics-before.txt" "$DELIVERED")
  submits0=$(series "$dir/metrics-before.txt" "$SUBMITS")
  delivered1=$(series "$dir/metrics-after.txt" "$DELIVERED")
  submits1=$(series "$dir/metrics-after.txt" "$SUBMITS")
  left=$(waiting "$dir/metrics-after.txt")
  for ((i = 0; i < 100; ++i)); do
    grep -q 'webhook deliveries/s' "$dir/sink.txt" && break
    sleep 0.1
  done
  if [ -n "$loadPid" ]; then
    kill -INT "$loadPid" 2>/dev/null
    wait "$loadPid"
  fi
  kill "$sinkPid" 2>/dev/null
  wait "$sinkPid"
  local sinkStatus=$?
  sleep 0.3  # the daemon's reading of the last answers
  local final refused answered
  readMetrics "$api" "$dir/metrics-end.txt"
  final=$(series "$dir/metrics-end.txt" "$DELIVERED")
  refused=$(series "$dir/metrics-end.txt" tandrel_sysDeliverSMQueue_refused)
  answered=$(awk '/^answered/ {print $2; exit}' "$dir/sink.txt")
  kill "$pid"
  wait "$pid" 2>/dev/null

  local elapsed n rate perCall cores submitRate busiest threads
  elapsed=$(awk -v a="$started" -v b="$ended" 'BEGIN {print b - a}')
  n=$((delivered1 - delivered0))
  rate=$(awk '/webhook deliveries\/s/ {print $NF; exit}' "$dir/sink.txt")
  perCall=$(awk -v d=$((after - before)) -v t="$TICK" -v n="$n" \
    'BEGIN {if (n > 0) printf "%.2f", d / t * 1e6 / n; else print "-"}')
  cores=$(awk -v d=$((after - before)) -v t="$TICK" -v s="$elapsed" 'BEGIN {printf "%.2f", d / t / s}')
  submitRate=$(awk -v n=$((submits1 - submits0)) -v s="$elapsed" 'BEGIN {printf "%.0f", n / s}')
  threadShares "$dir/threads-before.txt" "$dir/threads-after.txt" "$elapsed" >"$dir/threads.txt"
  busiest=$(awk 'NR == 1 {printf "#%d, %d%% of a core (%d%% waiting for one)", $1, $2, $3}' "$dir/threads.txt")
  threads=$(awk '$2 >= 10 {printf "%s#%d %d%% (+%d%% waiting)", sep, $1, $2, $3; sep = ", "}' "$dir/threads.txt")

  local label
  if [ "$kind" = steady ]; then
    label="steady: $([ "$RATE" = 0 ] && echo "windows full" || echo "$RATE submits/s"), $SESSIONS x $WINDOW"
  else
    label="backlog: $BACKLOG receipts queued, calls alone"
  fi
  ROWS+=("| $label | ${rate:-0} | $perCall | $cores | $submitRate | $left | $busiest |")
  [ "$kind" = steady ] && STEADY_RATE=${rate:-0} || BACKLOG_RATE=${rate:-0}
  local calls bodies signed
  calls=$(awk '$1 == "webhook" && $2 == "deliveries" {print $3; exit}' "$dir/sink.txt")
  bodies=$(awk '$1 == "JSON" {sub(/^ *JSON object bodies +/, ""); print; exit}' "$dir/sink.txt")
  signed=$(field "$dir/sink.txt" signed)
  NOTES+=("$kind: the sink's window: ${calls:-0} calls, JSON object bodies ${bodies:-?}, signed ${signed:-?}")
  local perSecond
  perSecond=$(awk -v n="$n" -v s="$elapsed" 'BEGIN {printf "%.0f", n / s}')
  NOTES+=("$kind: webhookDelivered over this script's window: $n in $(printf '%.3f' "$elapsed") s ($perSecond/s)")
  NOTES+=("$kind: webhookDelivered in all: $final, answered by the sink: ${answered:-?};"\
" receipts refused by a full queue: $refused")
  NOTES+=("$kind: daemon threads above 10% of a core: ${threads:-none}")
  [ "$kind" = backlog ] && [ "$left" = 0 ] &&
    NOTES+=("backlog: the queue ran dry before the window ended, so its rate is a lower bound (raise BACKLOG)")
  if [ "$sinkStatus" != 0 ]; then
    echo "$BENCH_NAME: $kind: the sink did not complete its window; its output:" >&2
    cat "$dir/sink.txt" >&2
  fi
  local odd
  odd=$(awk -F'first refused *' 'NF > 1 {print $2; exit}' "$dir/sink.txt")
  [ -n "$odd" ] && NOTES+=("$kind: first request the sink refused: $odd")
  odd=$(awk -F'first body not an object *' 'NF > 1 {print $2; exit}' "$dir/sink.txt")
  [ -n "$odd" ] && NOTES+=("$kind: first body that was not a JSON object: $odd")
  return 0
}

echo "$BENCH_NAME: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
STEADY_RATE=0
BACKLOG_RATE=0
run steady
run backlog

echo
echo "tandrel webhook bench, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores; ${SECS} s after $WARMUP calls per run, journal"
echo "(load generator, fake SMSC and sink share the machine; their CPU is not the daemon's)"
echo
echo "| Run | webhook deliveries/s | daemon CPU us/delivery | daemon cores | submits/s accepted | calls waiting at the end | busiest daemon thread |"
echo "|---|---|---|---|---|---|---|"
for row in "${ROWS[@]}"; do echo "$row"; done
echo
for note in "${NOTES[@]}"; do echo "$note"; done
awk -v a="$STEADY_RATE" -v b="$BACKLOG_RATE" -v t="$TARGET" \
  'BEGIN {printf "Webhook deliveries/s / %d: steady %.2f, backlog %.2f (target >= 1)\n", t, a / t, b / t}'
exit 0
