#!/usr/bin/env bash
# Installs what is missing, builds everything with the tests, and runs all tests: unit tests,
# fake-tool tests, the substitute paste server, and the real desktop tools under headless
# X11 (Xvfb), sway, GNOME and KDE desktops that the tests start themselves.
# Then every fuzz target runs for a few seconds (FERRYPAD_FUZZ_SECONDS, default 5; 0 skips),
# built with clang, libFuzzer and the sanitizers in build/fuzz, its kept inputs first.
# Last, the Debian packages are built from this tree and checked.
# Usage: scripts/test.sh [preset]     preset: debug (default), asan, release
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"
./scripts/install-deps.sh build runtime test package
./scripts/build.sh "$preset"
# The tests that need no display two at a time; then the desktop tests one at a time: each
# starts a desktop of its own, and its rows run idle and under exactly two busy loops. (Beside
# another desktop test on two cores, X11's key autorepeat once turned one slow xdotool chord
# into three pastes.) The rows of texts in a row are short here (20 per receiver);
# scripts/soak.sh runs them with 200. Labels: ctest --preset debug -L unit | desktop | soak.
failed=0
ctest --preset "$preset" -L unit -j "${FERRYPAD_TEST_JOBS:-2}" --timeout 600 || failed=1
ctest --preset "$preset" -LE unit -j 1 --timeout 600 || failed=1
[ "$failed" = 0 ] || { echo "test.sh: some tests failed (see above)" >&2; exit 1; }
if [ "${FERRYPAD_FUZZ_SECONDS:-5}" != 0 ]; then
  ./scripts/fuzz.sh "${FERRYPAD_FUZZ_SECONDS:-5}"
fi
# The Debian packages: built from this tree, checked with lintian and systemd-analyze, and
# (as root) installed and purged.
./scripts/check-package.sh
