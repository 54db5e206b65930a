#!/usr/bin/env bash
# Relayed throughput over TLS next to plain SMPP, same daemon, same run:
#
#   scripts/bench-tls.sh [BUILD_DIR]      (default build)
#
# Two fake SMSCs (one plain, one TLS with a certificate made for the run),
# one daemon with a plain and a TLS SMPP port; ESME "plain" relays to the
# plain SMSC, ESME "tls" to the TLS one. Each load runs SECONDS_EACH (3)
# seconds with SESSIONS (8) sessions and WINDOW (64); prints submits per
# second, latency percentiles and the daemon's CPU per relayed message.
set -u

HERE=$(cd "$(dirname "$0")" && pwd)
BENCH_NAME=tandrel-bench-tls
. "$HERE/bench-common.sh"

mkdir -p "$WORK/certs" "$WORK/daemon"
sh "$HERE/../tests/make_test_certs.sh" "$WORK/certs" || exit 1
C=$WORK/certs

PLAIN_SMSC=$(freePort); TLS_SMSC=$(freePort); SMPP=$(freePort); SMPPS=$(freePort); API=$(freePort)
"$BENCH" fake-smsc --port "$PLAIN_SMSC" >"$WORK/fake-plain.log" 2>&1 &
PIDS+=($!)
"$BENCH" fake-smsc --port "$TLS_SMSC" --tls-cert "$C/server.pem" --tls-key "$C/server.key" \
  >"$WORK/fake-tls.log" 2>&1 &
PIDS+=($!)
waitPort "$PLAIN_SMSC" 10 && waitPort "$TLS_SMSC" 10 || exit 1

target() {  # $1 name, $2 port, $3 extra members
  echo "{\"name\": \"$1\", \"host\": \"127.0.0.1\", \"port\": $2, \"bindqty\": 4, \"systemid\": \"router\",
         \"password\": \"pw\", \"systemtype\": \"\", \"weight\": 1, \"tpslimit\": 1000000, \"admindown\": false $3}"
}
cat >"$WORK/daemon/tandrel.conf" <<EOF
{
  "base": {"smpp.port": $SMPP, "api.address": "127.0.0.1", "api.port": $API, "log.level": "WARNING",
           "smpp.tls_port": $SMPPS, "smpp.tls_cert": "$C/server.pem", "smpp.tls_key": "$C/server.key",
           "smpp.max_connections_per_ip": 5000, "smpp.trusted_networks": ["127.0.0.0/8"]},
  "cdr": {"mode": "none"},
  "esme": [
    {"systemid": "plain", "password": "bench", "tpslimit": 65535, "sharedtargetsetid": "ts1"},
    {"systemid": "tls", "password": "bench", "tpslimit": 65535, "sharedtargetsetid": "ts2"}
  ],
  "routes-mt": [],
  "targetsets": [
    {"id": "ts1", "name": "ts1", "submits_enabled": true, "targets": [$(target plain "$PLAIN_SMSC" "")]},
    {"id": "ts2", "name": "ts2", "submits_enabled": true,
     "targets": [$(target tls "$TLS_SMSC" ", \"tls\": true, \"tls_ca\": \"$C/ca.pem\", \"tls_server_name\": \"localhost\"")]}
  ]
}
EOF
chmod 600 "$WORK/daemon/tandrel.conf"
BIND_WAIT=1.5 startDaemonIn "$WORK/daemon" "$SMPP"  # upstream binds, plain and TLS

run() {  # $1 label, $2 port, $3 system id, rest: load options
  local label=$1 port=$2 sid=$3 out="$WORK/run-$RANDOM.txt"
  shift 3
  local before after
  before=$(cpuTicks "$DAEMON_PID")
  "$BENCH" load --port "$port" --system-id "$sid" --password bench --sessions "$SESSIONS" \
    --window "$WINDOW" --duration "$SECS" "$@" >"$out" 2>&1
  after=$(cpuTicks "$DAEMON_PID")
  local sent
  sent=$(field "$out" "submits sent")
  printf "| %s | %s | %s | %s | %s |\n" "$label" "$(rate "$out")" "$(pct "$out" p50)" "$(pct "$out" p99)" \
    "$(awk -v d=$((after - before)) -v t="$TICK" -v n="${sent:-0}" \
      'BEGIN {if (n > 0) printf "%.2f", d / t * 1e6 / n; else print "-"}')"
}

echo "bench-tls: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $SESSIONS sessions, window $WINDOW, ${SECS} s per run"
echo "| Path (ESME -> daemon -> SMSC) | submits/s | p50 us | p99 us | daemon CPU us/msg |"
echo "|---|---|---|---|---|"
run "plain -> plain" "$SMPP" plain
run "TLS -> TLS" "$SMPPS" tls --tls --tls-ca "$C/ca.pem"
run "plain -> plain (again)" "$SMPP" plain
