#!/usr/bin/env bash
# make bench: runs the relay scenarios on this machine and prints one table.
#
#   scripts/bench.sh [BUILD_DIR]      (default build)
#
# Every scenario uses the same load (SESSIONS sessions, window WINDOW) for
# SECONDS seconds: straight to the fake SMSC, through the bare relay
# (tandrel-bench relay, the reference), through the daemon (a target set on
# the fake SMSC), the same with receipts, and the daemon's simulator. Then
# open-loop latency at half of the daemon's maximum (bare relay and daemon at
# the same rate), idle CPU and RSS (no session, 1 session, IDLE_SESSIONS bound
# sessions), the daemon relay again with "state.durable" false (with
# SESSIONS x WINDOW and with MANY_SESSIONS x 1, and open-loop latency at half
# of its maximum), the group-commit latency of this disk (fdatasync) and,
# under callgrind with the durable state off, instructions, lock/unlock pairs
# and heap allocations per relayed message on a fixed count with the five
# most expensive functions.
#
# Environment: SECONDS_EACH (3), SESSIONS (8), WINDOW (64), IDLE_SESSIONS
# (1000), MANY_SESSIONS (1000), CALLGRIND_COUNT (20000; 0 skips callgrind),
# KEEP=1 keeps the work directory.
set -u

IDLE_SESSIONS=${IDLE_SESSIONS:-1000}
MANY_SESSIONS=${MANY_SESSIONS:-1000}
CALLGRIND_COUNT=${CALLGRIND_COUNT:-20000}
BENCH_NAME=tandrel-bench
. "$(dirname "$0")/bench-common.sh"

startFake() {  # $1 port, $2 receipt delay (-1: none), $3 log
  "$BENCH" fake-smsc --port "$1" --receipt-delay-ms "$2" >"$3" 2>&1 &
  PIDS+=($!)
  waitPort "$1" 10
}

# The daemon in $WORK/daemon: ESME "bench" relays to the fake SMSC on $1,
# "benchdr" to the one on $2 (receipts), "sim" uses the simulator; $5 is
# "state.durable" (true, the default, or false).
writeConfig() {
  mkdir -p "$WORK/daemon"
  rm -f "$WORK/daemon/state.journal"
  cat >"$WORK/daemon/tandrel.conf" <<EOF
{
  "base": {"smpp.port": $3, "api.port": $4, "log.level": "WARNING", "state.durable": ${5:-true},
           "smpp.max_connections_per_ip": 5000, "smpp.trusted_networks": ["127.0.0.0/8"]},
  "cdr": {"mode": "none"},
  "esme": [
    {"systemid": "bench", "password": "bench", "tpslimit": 65535, "sharedtargetsetid": "ts1"},
    {"systemid": "benchdr", "password": "bench", "tpslimit": 65535, "sharedtargetsetid": "ts2"},
    {"systemid": "sim", "password": "bench", "tpslimit": 65535, "sharedtargetsetid": "INTERNAL_SMSC_SIM"}
  ],
  "routes-mo": [], "routes-mt": [],
  "targetsets": [
    {"id": "ts1", "name": "ts1", "submits_enabled": true, "targets": [
      {"name": "fake1", "host": "127.0.0.1", "port": $1, "bindqty": 4, "systemid": "router",
       "password": "pw", "systemtype": "", "weight": 1, "tpslimit": 1000000, "admindown": false}]},
    {"id": "ts2", "name": "ts2", "submits_enabled": true, "targets": [
      {"name": "fake2", "host": "127.0.0.1", "port": $2, "bindqty": 4, "systemid": "router",
       "password": "pw", "systemtype": "", "weight": 1, "tpslimit": 1000000, "admindown": false}]}
  ]
}
EOF
  chmod 600 "$WORK/daemon/tandrel.conf"
}

startDaemon() {  # $1 smpp port; optional prefix command in $2...
  local port=$1
  shift
  (cd "$WORK/daemon" && exec "$@" "$DAEMON" >"$WORK/daemon/out.log" 2>&1) &
  DAEMON_PID=$!
  PIDS+=($DAEMON_PID)
  waitPort "$port" 60
}

# A load run against $1 as $2 with extra options; figures in $3.
# LOAD_SESSIONS and LOAD_WINDOW override SESSIONS and WINDOW for one run.
load() {
  local port=$1 sid=$2 out=$3
  shift 3
  "$BENCH" load --port "$port" --system-id "$sid" --password bench --sessions "${LOAD_SESSIONS:-$SESSIONS}" \
    --window "${LOAD_WINDOW:-$WINDOW}" --connect-timeout 60 "$@" >"$out" 2>&1
}

# Runs a load against the daemon and echoes "submits/s us-per-message".
daemonRun() {
  local sid=$1 out=$2
  shift 2
  local before after
  before=$(cpuTicks "$DAEMON_PID")
  load "$SMPP" "$sid" "$out" --duration "$SECS" "$@"
  after=$(cpuTicks "$DAEMON_PID")
  local sent
  sent=$(field "$out" "submits sent")
  echo "$(rate "$out") $(awk -v d=$((after - before)) -v t="$TICK" -v n="${sent:-0}" \
    'BEGIN {if (n > 0) printf "%.2f", d / t * 1e6 / n; else print "-"}')"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}'; }

echo "bench: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $SESSIONS sessions, window $WINDOW, ${SECS} s per run" >&2

FAKE1=$(freePort); FAKE2=$(freePort); RELAY=$(freePort); SMPP=$(freePort); API=$(freePort)
startFake "$FAKE1" -1 "$WORK/fake1.log" || exit 1
startFake "$FAKE2" 0 "$WORK/fake2.log" || exit 1

echo "bench: direct to the fake SMSC" >&2
load "$FAKE1" bench "$WORK/direct.txt" --duration "$SECS"
DIRECT=$(rate "$WORK/direct.txt")

echo "bench: bare relay" >&2
"$BENCH" relay --port "$RELAY" --smsc-port "$FAKE1" --binds 4 >"$WORK/relay.log" 2>&1 &
RELAY_PID=$!
PIDS+=($RELAY_PID)
waitPort "$RELAY" 10 || exit 1
sleep 0.5  # its SMSC binds
rb=$(cpuTicks "$RELAY_PID")
load "$RELAY" bench "$WORK/bare.txt" --duration "$SECS"
ra=$(cpuTicks "$RELAY_PID")
BARE=$(rate "$WORK/bare.txt")
BARE_US=$(awk -v d=$((ra - rb)) -v t="$TICK" -v n="$(field "$WORK/bare.txt" "submits sent")" \
  'BEGIN {if (n > 0) printf "%.2f", d / t * 1e6 / n; else print "-"}')

writeConfig "$FAKE1" "$FAKE2" "$SMPP" "$API"
startDaemon "$SMPP" || { cat "$WORK/daemon/out.log" >&2; exit 1; }
sleep 1  # upstream binds
IDLE0_RSS=$(rssMiB "$DAEMON_PID")
c0=$(cpuTicks "$DAEMON_PID"); sleep 5; c1=$(cpuTicks "$DAEMON_PID")
IDLE0=$(awk -v d=$((c1 - c0)) -v t="$TICK" 'BEGIN {printf "%.2f", d / t / 5 * 100}')

echo "bench: daemon relay" >&2
read -r RELAYED RELAYED_US < <(daemonRun bench "$WORK/daemon.txt")
echo "bench: daemon relay with receipts" >&2
read -r RECEIPTS RECEIPTS_US < <(daemonRun benchdr "$WORK/receipts.txt" --registered-delivery 1)
echo "bench: simulator" >&2
read -r SIM SIM_US < <(daemonRun sim "$WORK/sim.txt")

HALF=$(awk -v r="$RELAYED" 'BEGIN {printf "%d", r / 2}')
echo "bench: open loop at $HALF/s" >&2
load "$RELAY" bench "$WORK/bare-half.txt" --duration "$SECS" --rate "$HALF"
load "$SMPP" bench "$WORK/daemon-half.txt" --duration "$SECS" --rate "$HALF"

# Idle sessions: bound, sending nothing (one submit at the start).
idleRun() {  # $1 sessions; echoes "cpu% rss"
  "$BENCH" load --port "$SMPP" --system-id bench --password bench --sessions "$1" --rate 0.001 \
    --duration 9 --connect-timeout 30 >"$WORK/idle-$1.txt" 2>&1 &
  local lp=$!
  local i
  for ((i = 0; i < 300; ++i)); do
    [ "$(ss -Htn state established "( sport = :$SMPP )" | wc -l)" -ge "$1" ] && break
    sleep 0.1
  done
  sleep 1
  local a b
  a=$(cpuTicks "$DAEMON_PID"); sleep 5; b=$(cpuTicks "$DAEMON_PID")
  echo "$(awk -v d=$((b - a)) -v t="$TICK" 'BEGIN {printf "%.2f", d / t / 5 * 100}') $(rssMiB "$DAEMON_PID")"
  wait "$lp"
}
echo "bench: idle" >&2
read -r IDLE1 IDLE1_RSS < <(idleRun 1)
read -r IDLEN IDLEN_RSS < <(idleRun "$IDLE_SESSIONS")
RSS_AFTER=$(rssMiB "$DAEMON_PID")
kill "$DAEMON_PID"; wait "$DAEMON_PID" 2>/dev/null

# The same relay with the durable state off: the answers no longer wait for
# the journal's group commit, which the bare relay has no equivalent of.
echo "bench: daemon relay, state.durable false" >&2
writeConfig "$FAKE1" "$FAKE2" "$SMPP" "$API" false
startDaemon "$SMPP" || { cat "$WORK/daemon/out.log" >&2; exit 1; }
sleep 1  # upstream binds
read -r MEMORY MEMORY_US < <(daemonRun bench "$WORK/memory.txt")
echo "bench: daemon relay, state.durable false, $MANY_SESSIONS sessions x window 1" >&2
read -r MANY MANY_US < <(LOAD_SESSIONS=$MANY_SESSIONS LOAD_WINDOW=1 daemonRun bench "$WORK/many.txt")
MEMHALF=$(awk -v r="$MEMORY" 'BEGIN {printf "%d", r / 2}')
echo "bench: open loop at $MEMHALF/s, state.durable false" >&2
load "$RELAY" bench "$WORK/bare-memhalf.txt" --duration "$SECS" --rate "$MEMHALF"
load "$SMPP" bench "$WORK/memory-half.txt" --duration "$SECS" --rate "$MEMHALF"
kill "$DAEMON_PID"; wait "$DAEMON_PID" 2>/dev/null

# What one group commit of the journal costs on this disk: a small append
# and fdatasync, as the journal's writer does, 200 times.
COMMIT_US=$(python3 - "$WORK" <<'PY'
import os, statistics, sys, time
path = os.path.join(sys.argv[1], "commit.probe")
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
times = []
for _ in range(200):
    os.write(fd, b"x" * 512)
    t = time.perf_counter()
    os.fdatasync(fd)
    times.append((time.perf_counter() - t) * 1e6)
os.close(fd)
print(f"{statistics.median(times):.0f}")
PY
)
IN_FLIGHT=$((SESSIONS * WINDOW))
COMMIT_LIMIT=$(awk -v w="$IN_FLIGHT" -v c="$COMMIT_US" 'BEGIN {if (c > 0) printf "%d", w / (c / 1e6); else print 0}')
DURABLE_BAR=$(awk -v m="$MEMORY" -v l="$COMMIT_LIMIT" 'BEGIN {b = (l > 0 && l < m) ? l : m; printf "%d", b}')
writeConfig "$FAKE1" "$FAKE2" "$SMPP" "$API"

CG_LINE="skipped"
CG_TOP=""
if [ "$CALLGRIND_COUNT" -gt 0 ] && command -v valgrind >/dev/null; then
  echo "bench: callgrind, $CALLGRIND_COUNT relayed messages, state.durable false" >&2
  writeConfig "$FAKE1" "$FAKE2" "$SMPP" "$API" false
  startDaemon "$SMPP" valgrind --tool=callgrind --instr-atstart=no \
    --callgrind-out-file="$WORK/callgrind.out" || exit 1
  sleep 3
  callgrind_control -i on "$DAEMON_PID" >/dev/null
  "$BENCH" load --port "$SMPP" --system-id bench --password bench --sessions "$SESSIONS" \
    --window "$WINDOW" --count "$CALLGRIND_COUNT" --connect-timeout 60 --drain-timeout 60 >"$WORK/cg-load.txt" 2>&1
  callgrind_control -i off "$DAEMON_PID" >/dev/null
  kill "$DAEMON_PID"; wait "$DAEMON_PID" 2>/dev/null
  callgrind_annotate "$WORK/callgrind.out" >"$WORK/callgrind.txt" 2>/dev/null
  TOTAL=$(awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1; exit}' "$WORK/callgrind.txt")
  CG_LINE=$(awk -v t="${TOTAL:-0}" -v n="$CALLGRIND_COUNT" 'BEGIN {printf "%.0f", t / n}')
  # Lines read "1,234 (12.34%)  file:function(args) [object]".
  CG_TOP=$(awk '/file:function/ {go = 1; next} go && NF >= 3 && n < 5 {
      pct = match($0, /[0-9.]+%/) ? substr($0, RSTART, RLENGTH) : ""; line = $0
      sub(/^ *[0-9,]+ +\([^)]*\) +/, "", line); sub(/ \[[^]]*\]$/, "", line)
      sub(/^[^:]*:/, "", line); sub(/\(.*$/, "", line)
      printf "%s%s %s", (n ? "; " : ""), line, pct; ++n}' "$WORK/callgrind.txt")
  # Calls of the lock and allocation entry points, from the call records of
  # the profile (names are compressed: "(id) name" once, "(id)" after).
  read -r CG_LOCKS CG_ALLOCS < <(python3 - "$WORK/callgrind.out" "$CALLGRIND_COUNT" <<'PY'
import re, sys
names, calls, cfn = {}, {}, None
pat = re.compile(r"^c?fn=\((\d+)\)(?: (.*))?$")
for line in open(sys.argv[1], errors="replace"):
    m = pat.match(line)
    if m:
        if m.group(2):
            names[m.group(1)] = m.group(2)
        if line.startswith("cfn="):
            cfn = names.get(m.group(1), "")
        continue
    if line.startswith("calls=") and cfn is not None:
        calls[cfn] = calls.get(cfn, 0) + int(line[6:].split()[0])
        cfn = None
def total(*keys):
    return sum(n for name, n in calls.items() if name.split("'")[0].split("@")[0] in keys)
n = int(sys.argv[2])
print(f"{total('pthread_mutex_lock', '___pthread_mutex_lock') / n:.1f} "
      f"{total('malloc') / n:.1f}")
PY
)
fi

row() { printf '| %-44s | %s |\n' "$1" "$2"; }
echo
echo "tandrel bench, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "($SESSIONS sessions, window $WINDOW, ${SECS} s per run; load, SMSC and relay share the machine)"
echo
row "What" "Figure"
row "---" "---"
row "Direct to the fake SMSC" "$DIRECT submit_sm/s"
row "Bare relay (tandrel-bench relay)" "$BARE submit_sm/s, $BARE_US us CPU per message"
row "Daemon relay" "$RELAYED submit_sm/s = $(ratio "$RELAYED" "$BARE") of bare relay (target 0.5); $RELAYED_US us CPU per message (target 2)"
row "Daemon relay, state.durable false" "$MEMORY submit_sm/s = $(ratio "$MEMORY" "$BARE") of bare relay; $MEMORY_US us CPU per message"
row "Daemon relay with receipts" "$RECEIPTS submit_sm/s + $(awk '/^  receipts/ {print $2; exit}' "$WORK/receipts.txt") receipts = $(ratio "$RECEIPTS" "$BARE") of bare relay (target 0.4); $RECEIPTS_US us CPU per message"
row "Simulator" "$SIM submit_sm/s; $SIM_US us CPU per message"
row "Open loop at $HALF/s, bare relay" "p50 $(pct "$WORK/bare-half.txt" p50) us, p99 $(pct "$WORK/bare-half.txt" p99) us"
row "Open loop at $HALF/s, daemon" "p50 $(pct "$WORK/daemon-half.txt" p50) us, p99 $(pct "$WORK/daemon-half.txt" p99) us (added p99 $(awk -v a="$(pct "$WORK/daemon-half.txt" p99)" -v b="$(pct "$WORK/bare-half.txt" p99)" 'BEGIN {print a - b}') us, target < 1000)"
row "Idle, no session" "$IDLE0% of a core (target 0.2), RSS $IDLE0_RSS MiB"
row "Idle, 1 bound session" "$IDLE1% of a core, RSS $IDLE1_RSS MiB"
row "Idle, $IDLE_SESSIONS bound sessions" "$IDLEN% of a core (target 1), RSS $IDLEN_RSS MiB (target 100)"
row "RSS after the runs" "$RSS_AFTER MiB"
row "Daemon relay, state.durable false, $MANY_SESSIONS x 1" "$MANY submit_sm/s; $MANY_US us CPU per message = $(ratio "$MANY_US" "$MEMORY_US") x that of $SESSIONS x $WINDOW (target 2)"
row "Open loop at $MEMHALF/s, bare relay" "p50 $(pct "$WORK/bare-memhalf.txt" p50) us, p99 $(pct "$WORK/bare-memhalf.txt" p99) us"
row "Open loop at $MEMHALF/s, daemon in memory" "p50 $(pct "$WORK/memory-half.txt" p50) us, p99 $(pct "$WORK/memory-half.txt" p99) us (added p99 $(awk -v a="$(pct "$WORK/memory-half.txt" p99)" -v b="$(pct "$WORK/bare-memhalf.txt" p99)" 'BEGIN {print a - b}') us, target < 1000)"
row "Group commit (fdatasync of this disk)" "$COMMIT_US us median; $IN_FLIGHT in flight / commit = $COMMIT_LIMIT/s; durable relay = $(ratio "$RELAYED" "$DURABLE_BAR") of min(in-memory, that) (target 0.9)"
row "Instructions per relayed message (callgrind, in memory)" "$CG_LINE over $CALLGRIND_COUNT messages (target 3000); top: $CG_TOP"
row "Lock and allocation calls per relayed message" "${CG_LOCKS:-?} pthread_mutex_lock (target 3), ${CG_ALLOCS:-?} malloc (target 1)"
