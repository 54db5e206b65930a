#!/usr/bin/env bash
# Messages sent over HTTP (POST /v1/messages on the messaging listener) next
# to the same messages over SMPP, through one daemon in one run:
#
#   scripts/bench-http.sh [BUILD_DIR]      (default build)
#
# A fake SMSC that answers at once (no receipts); the daemon with the
# journal, ESME "bench" (http_enabled) routed to a target set of BINDS (4)
# binds on it (every HTTP request of one client address rides one internal
# bind of the ESME, so its tpslimit of 65535 is that road's ceiling here).
# After a warm-up of WARMUP (5000) messages each way, tandrel-bench
# http-send runs for SECONDS_EACH (3) seconds with CONNECTIONS (SESSIONS, 8)
# keep-alive connections of PIPELINE (WINDOW, 64) requests each, then
# tandrel-bench load for as long with SESSIONS (8) sessions and WINDOW (64):
# both roads have as many messages in flight. Prints messages per second,
# the 200 answers, latency percentiles and the daemon's CPU per message of
# each road (the fake SMSC's and the load generators' CPU not counted), and
# how much of a core the daemon's busiest thread took during the HTTP run:
# the listener is one loop thread, so near 100% that thread is the limit,
# not the machine. KEEP=1 keeps the work directory.
set -u

HERE=$(cd "$(dirname "$0")" && pwd)
BENCH_NAME=tandrel-bench-http
. "$HERE/bench-common.sh"
CONNECTIONS=${CONNECTIONS:-$SESSIONS}
PIPELINE=${PIPELINE:-$WINDOW}
BINDS=${BINDS:-4}
WARMUP=${WARMUP:-5000}

SMSC=$(freePort); SMPP=$(freePort); API=$(freePort); HTTP=$(freePort)
"$BENCH" fake-smsc --port "$SMSC" >"$WORK/fake.log" 2>&1 &
PIDS+=("$!")
waitPort "$SMSC" 10 || exit 1

mkdir -p "$WORK/daemon"
cat >"$WORK/daemon/tandrel.conf" <<CONF
{
  "base": {"state.backend": "journal", "smpp.port": $SMPP, "api.port": $API,
           "messaging.port": $HTTP, "messaging.address": "127.0.0.1", "log.level": "WARNING",
           "smpp.max_connections_per_ip": 5000, "smpp.trusted_networks": ["127.0.0.0/8"]},
  "cdr": {"mode": "none"},
  "esme": [{"systemid": "bench", "password": "bench", "tpslimit": 65535, "sharedtargetsetid": "ts1",
            "http_enabled": true}],
  "routes-mo": [], "routes-mt": [],
  "targetsets": [{"id": "ts1", "name": "ts1", "submits_enabled": true, "targets": [
    {"name": "fake", "host": "127.0.0.1", "port": $SMSC, "bindqty": $BINDS, "systemid": "router",
     "password": "pw", "systemtype": "", "weight": 1, "tpslimit": 1000000, "admindown": false}]}]
}
CONF
chmod 600 "$WORK/daemon/tandrel.conf"
startDaemonIn "$WORK/daemon" "$SMPP" "$HTTP"

httpSend() {  # $1 output, then options
  local out=$1
  shift
  "$BENCH" http-send --port "$HTTP" --user bench --password bench --connections "$CONNECTIONS" \
    --pipeline "$PIPELINE" --connect-timeout 30 "$@" >"$out" 2>&1
}
smppLoad() {  # $1 output, then options
  local out=$1
  shift
  "$BENCH" load --port "$SMPP" --system-id bench --password bench --sessions "$SESSIONS" \
    --window "$WINDOW" --connect-timeout 30 "$@" >"$out" 2>&1
}
# CPU ticks of each thread of the daemon, "tid ticks" per line.
threadTicks() {
  local t
  for t in /proc/"$DAEMON_PID"/task/*; do
    awk -v t="${t##*/}" '{print t, $14 + $15}' "$t/stat" 2>/dev/null
  done
}
# Daemon CPU in us per message: ticks $1 over $2 messages.
perMessage() {
  awk -v d="$1" -v t="$TICK" -v n="${2:-0}" 'BEGIN {if (n > 0) printf "%.2f", d / t * 1e6 / n; else print "-"}'
}

echo "$BENCH_NAME: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); warm-up" >&2
# The first request binds the HTTP door's link into the SMPP road.
httpSend "$WORK/warm-http.txt" --count "$WARMUP" || { cat "$WORK/warm-http.txt" >&2; exit 1; }
smppLoad "$WORK/warm-smpp.txt" --count "$WARMUP" || { cat "$WORK/warm-smpp.txt" >&2; exit 1; }

echo "$BENCH_NAME: HTTP, $CONNECTIONS connections x pipeline $PIPELINE, ${SECS} s" >&2
threadTicks >"$WORK/threads-before.txt"
before=$(cpuTicks "$DAEMON_PID")
started=$(date +%s.%N)
httpSend "$WORK/http.txt" --duration "$SECS" || cat "$WORK/http.txt" >&2
after=$(cpuTicks "$DAEMON_PID")
threadTicks >"$WORK/threads-after.txt"
# The thread that gained most ticks, as a share of one core over the run.
BUSIEST=$(awk -v t="$TICK" -v s="$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN {print b - a}')" \
  'NR == FNR {b[$1] = $2; next} ($1 in b) && $2 - b[$1] > m {m = $2 - b[$1]} END {printf "%.0f", m / t / s * 100}' \
  "$WORK/threads-before.txt" "$WORK/threads-after.txt")
HTTP_SENT=$(field "$WORK/http.txt" "requests sent")
HTTP_US=$(perMessage $((after - before)) "$HTTP_SENT")
HTTP_RATE=$(awk '/requests\/s/ {print $2; exit}' "$WORK/http.txt")
HTTP_OK=$(awk '$1 == "status" && $2 == 200 {print $3; exit}' "$WORK/http.txt")
HTTP_OTHER=$(awk '$1 == "answers" {a = $2} $1 == "status" && $2 == 200 {ok = $3} END {print a - ok}' "$WORK/http.txt")

echo "$BENCH_NAME: SMPP, $SESSIONS sessions x window $WINDOW, ${SECS} s" >&2
before=$(cpuTicks "$DAEMON_PID")
smppLoad "$WORK/smpp.txt" --duration "$SECS" || cat "$WORK/smpp.txt" >&2
after=$(cpuTicks "$DAEMON_PID")
SMPP_SENT=$(field "$WORK/smpp.txt" "submits sent")
SMPP_US=$(perMessage $((after - before)) "$SMPP_SENT")
SMPP_OK=$(awk '/ESME_ROK/ {print $NF; exit}' "$WORK/smpp.txt")

echo
echo "tandrel HTTP bench, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores; ${SECS} s per road, one daemon (journal)"
echo "(load generators and fake SMSC share the machine; their CPU is not the daemon's)"
echo
echo "| Road | messages/s | answered OK | other answers | p50 us | p99 us | daemon CPU us/msg |"
echo "|---|---|---|---|---|---|---|"
echo "| HTTP POST /v1/messages, $CONNECTIONS x $PIPELINE | ${HTTP_RATE:-0} | ${HTTP_OK:-0} | ${HTTP_OTHER:-?} |" \
  "$(pct "$WORK/http.txt" p50) | $(pct "$WORK/http.txt" p99) | $HTTP_US |"
echo "| SMPP submit_sm, $SESSIONS x $WINDOW | $(rate "$WORK/smpp.txt") | ${SMPP_OK:-0} |" \
  "$(awk -v a="$(field "$WORK/smpp.txt" "submit_sm_resp")" -v ok="${SMPP_OK:-0}" 'BEGIN {print a - ok}') |" \
  "$(pct "$WORK/smpp.txt" p50) | $(pct "$WORK/smpp.txt" p99) | $SMPP_US |"
echo
awk -v h="$HTTP_US" -v s="$SMPP_US" 'BEGIN {if (s > 0) printf "Daemon CPU per message, HTTP / SMPP: %.2f\n", h / s}'
awk -v r="${HTTP_RATE:-0}" 'BEGIN {printf "HTTP messages/s / 30000: %.2f (target >= 1)\n", r / 30000}'
echo "Busiest daemon thread during the HTTP run: ${BUSIEST:-?}% of a core"
refusal=$(awk -F'first answer not 200 *' 'NF > 1 {print $2; exit}' "$WORK/http.txt")
[ -n "$refusal" ] && echo "First HTTP answer that was not 200: $refusal"
exit 0
