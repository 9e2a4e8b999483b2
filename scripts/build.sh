#!/usr/bin/env bash
# Installs what is missing and builds the given targets (default: all) in build/<preset>.
# Usage: scripts/build.sh [preset] [target...]    preset: release (default), debug, asan
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
shift || true
./scripts/install-deps.sh
if [ ! -f "build/$preset/build.ninja" ]; then
  cmake --preset "$preset" >&2
fi
targets=()
for t in "$@"; do targets+=(--target "$t"); done
jobs="${FERRYPAD_BUILD_JOBS:-$(nproc)}"
cmake --build "build/$preset" -j "$jobs" "${targets[@]}" >&2
