#!/usr/bin/env bash
# Installs what is missing, builds everything with the tests, and runs all tests: unit tests,
# fake-tool tests, the substitute paste server, and the real desktop tools under a headless
# X11 (Xvfb) and Wayland (sway) desktop that the tests start themselves.
# Then every fuzz target runs for a few seconds (FERRYPAD_FUZZ_SECONDS, default 5; 0 skips),
# built with clang, libFuzzer and the sanitizers in build/fuzz, its kept inputs first.
# Last, the Debian packages are built from this tree and checked.
# Usage: scripts/test.sh [preset]     preset: debug (default), asan, release
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"
./scripts/install-deps.sh build runtime test package
./scripts/build.sh "$preset"
# One test at a time by default: the desktop tests drive real windows and keyboards, and
# on a loaded machine a terminal can answer the paste chord after the Enter that follows.
ctest --preset "$preset" -j "${FERRYPAD_TEST_JOBS:-1}" --timeout 600
if [ "${FERRYPAD_FUZZ_SECONDS:-5}" != 0 ]; then
  ./scripts/fuzz.sh "${FERRYPAD_FUZZ_SECONDS:-5}"
fi
# The Debian packages: built from this tree, checked with lintian and systemd-analyze, and
# (as root) installed and purged.
./scripts/check-package.sh
