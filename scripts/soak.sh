#!/usr/bin/env bash
# The long rows: 200 texts in a row (FERRYPAD_SOAK_ROW) into every receiver on every desktop
# the tests start (X11, sway, GNOME, KDE, their stock and bound chords), idle and under two
# busy loops, one desktop at a time. Prints one table: per row the texts intact, the agent's
# take lines by kind, its fallback lines ("fetch seen less exactly") and the time per delivery
# (median and p99: from one ack to the next in the worker rows, from the frame to its ack in
# the agent's rows).
# Run it before resolving any change to the paste path; it takes about an hour.
# Usage: scripts/soak.sh [preset] [ctest args...]    preset: release (default), debug, asan
#   e.g. scripts/soak.sh release -R X11ReceiverTest     one group of rows only
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
shift || true
row="${FERRYPAD_SOAK_ROW:-200}"
./scripts/install-deps.sh build runtime test
./scripts/build.sh "$preset"
table="$(mktemp)"
log="build/$preset/soak.log"
trap 'rm -f "$table"' EXIT
start=$(date +%s)
status=0
FERRYPAD_TEST_IN_A_ROW="$row" FERRYPAD_SOAK_TABLE="$table" \
  ctest --preset "$preset" -L soak -j 1 --timeout 7200 "$@" >"$log" 2>&1 || status=$?
grep -E '^[0-9]+% tests passed|^Total Test time|\*\*\*Failed|\(Failed\)|\(Timeout\)' "$log" || true
echo
echo "$row texts in a row per receiver; $(($(date +%s) - start)) s in all; ctest's output: $log"
{
  printf 'desktop\treceiver\tbusy loops\tintact\ttaken\tnot observed\tread not finished\tnothing took\tfallback\tms p50\tms p99\n'
  cat "$table"
} | column -t -s $'\t'
exit "$status"
