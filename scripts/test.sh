#!/usr/bin/env bash
# Installs what is missing, builds everything with the tests, and runs all tests: unit tests,
# fake-tool tests, the substitute paste server, and the real desktop tools under headless
# X11 (Xvfb), sway, GNOME and KDE desktops that the tests start themselves.
# Two more checks need builds of their own (clang with libFuzzer; the packages' optimised
# build), about ten minutes on two cores: CI (.ci/run) turns both on.
#   FERRYPAD_FUZZ_SECONDS=N    every fuzz target runs N seconds (default 0: skipped), built with
#                              clang, libFuzzer and the sanitizers in build/fuzz, kept inputs first
#   FERRYPAD_CHECK_PACKAGES=1  the Debian packages are built from this tree and checked
# Usage: scripts/test.sh [preset]     preset: debug (default), asan, release
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"
# Where the time goes, printed at the end: one line per step.
times=()
step_start=$(date +%s)
step_done() {
  local now
  now=$(date +%s)
  times+=("$(printf '%5d s  %s' $((now - step_start)) "$1")")
  step_start=$now
}
trap 'printf "test.sh: time per step\n"; printf "  %s\n" "${times[@]}"' EXIT
./scripts/install-deps.sh build runtime test package
step_done "install"
./scripts/build.sh "$preset"
step_done "build ($preset)"
# The tests that need no display two at a time; then the desktop tests one at a time: each
# starts a desktop of its own, and its rows run idle and under exactly two busy loops. (Beside
# another desktop test on two cores, X11's key autorepeat once turned one slow xdotool chord
# into three pastes.) The rows of texts in a row are short here (20 per receiver);
# scripts/soak.sh runs them with 200. Labels: ctest --preset debug -L unit | desktop | soak.
failed=0
ctest --preset "$preset" -L unit -j "${FERRYPAD_TEST_JOBS:-2}" --timeout 600 || failed=1
step_done "tests: unit"
ctest --preset "$preset" -LE unit -j 1 --timeout 600 || failed=1
step_done "tests: desktop"
[ "$failed" = 0 ] || { echo "test.sh: some tests failed (see above)" >&2; exit 1; }
if [ "${FERRYPAD_FUZZ_SECONDS:-0}" != 0 ]; then
  ./scripts/fuzz.sh "$FERRYPAD_FUZZ_SECONDS"
  step_done "fuzz (build and runs)"
fi
# The Debian packages: built from this tree, checked with lintian and systemd-analyze, and
# (as root) installed and purged.
if [ "${FERRYPAD_CHECK_PACKAGES:-0}" = 1 ]; then
  ./scripts/check-package.sh
  step_done "packages"
fi
