#!/usr/bin/env bash
# Start time and memory of ferrypad-agent builds, to compare build and link options: each
# binary is started RUNS times against a local dev server (ws on loopback, already enrolled,
# status endpoint on); printed per binary: the median time from exec to "websocket ready"
# (from the agent's own log stamps), and, connected and idle for a second, the median VmRSS,
# Pss and private memory (Private_Clean + Private_Dirty), all from /proc. Prints figures,
# never fails on them.
#
# Usage: bench/agent_footprint.sh DEVSERVER AGENT [AGENT...]     RUNS (default 10)
set -euo pipefail
devserver="$1"
shift
runs="${RUNS:-10}"
work="$(mktemp -d "${TMPDIR:-/tmp}/ferrypad-footprint.XXXXXX")"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$devserver" --listen 127.0.0.1:0 --port-file "$work/port" --code BENCHCODE >/dev/null 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
server="http://127.0.0.1:$(cat "$work/port")"
mkdir -p "$work/home"

# Seconds since midnight UTC of a log line's "HH:MM:SS.uuuuuu" stamp.
stamp() { awk '{split($2, t, ":"); printf "%.6f\n", t[1] * 3600 + t[2] * 60 + t[3]}'; }
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

run_one() {  # binary, enrol? -> "start_ms rss_kib pss_kib private_kib"
  local bin="$1" enrol="$2" log="$work/agent.log" pid t0 i
  local env=(env -i PATH=/usr/bin:/bin TZ=UTC HOME="$work/home" FERRYPAD_SERVER="$server" DISPLAY=:nowhere)
  if [ "$enrol" = 1 ]; then env+=(FERRYPAD_ENROLL=BENCHCODE); fi
  : >"$log"
  t0="$EPOCHREALTIME"
  "${env[@]}" "$bin" 2>"$log" &
  pid=$!
  for i in $(seq 300); do grep -q 'websocket ready' "$log" && break; sleep 0.05; done
  grep -q 'websocket ready' "$log" || { cat "$log" >&2; kill -TERM "$pid"; wait "$pid" || true; return 1; }
  sleep 1
  local ready rss pss priv
  ready="$(grep -m1 'websocket ready' "$log" | stamp)"
  rss="$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")"
  pss="$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")"
  priv="$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$pid/smaps_rollup")"
  kill -TERM "$pid"
  wait "$pid" || true
  awk -v t0="$t0" -v r="$ready" -v rss="$rss" -v pss="$pss" -v p="$priv" \
    'BEGIN {printf "%.2f %d %d %d\n", (r - (t0 % 86400)) * 1000, rss, pss, p}'
}

printf '%-50s %10s %9s %9s %9s %9s\n' binary "size KiB" "start ms" "RSS KiB" "PSS KiB" "priv KiB"
first=1
for bin in "$@"; do
  if [ "$first" = 1 ]; then run_one "$bin" 1 >/dev/null; first=0; fi
  : >"$work/figures"
  for _ in $(seq "$runs"); do run_one "$bin" 0 >>"$work/figures"; done
  printf '%-50s %10d %9s %9s %9s %9s\n' "$bin" $(($(stat -c %s "$bin") / 1024)) \
    "$(cut -d' ' -f1 "$work/figures" | median)" "$(cut -d' ' -f2 "$work/figures" | median)" \
    "$(cut -d' ' -f3 "$work/figures" | median)" "$(cut -d' ' -f4 "$work/figures" | median)"
done
