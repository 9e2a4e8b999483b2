#!/usr/bin/env bash
# Installs the missing build packages and builds the given targets (default: all) in
# build/<preset>. The preset "run" builds the programs alone; the others also build the
# tests and benchmarks and so install the test packages as well.
# Usage: scripts/build.sh [preset] [target...]    preset: release (default), run, debug, asan
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
shift || true
if [ "$preset" = run ]; then
  ./scripts/install-deps.sh build
else
  ./scripts/install-deps.sh build test
fi
# FERRYPAD_WERROR=ON (set by CI) turns every compiler warning into an error.
if [ -n "${FERRYPAD_WERROR:-}" ]; then
  cmake --preset "$preset" -DFERRYPAD_WERROR="$FERRYPAD_WERROR" >&2
elif [ ! -f "build/$preset/build.ninja" ]; then
  cmake --preset "$preset" >&2
fi
targets=()
for t in "$@"; do targets+=(--target "$t"); done
jobs="${FERRYPAD_BUILD_JOBS:-$(nproc)}"
cmake --build "build/$preset" -j "$jobs" "${targets[@]}" >&2
