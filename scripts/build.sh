#!/usr/bin/env bash
# Installs what is missing and builds the given targets (default: all) in build/<preset>.
# Usage: scripts/build.sh [preset] [target...]    preset: release (default), debug, asan
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
shift || true
./scripts/install-deps.sh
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
