#!/usr/bin/env bash
# Builds the Debian packages from this tree: ferrypad-agent (the agent, the doctor, the user
# service, the ydotoold unit, manual pages, docs) and ferrypad-devserver.
#
# Usage: scripts/build-deb.sh [--server https://paste.example.com] [--out DIR]
#   --server  the built-in paste server address (default: the placeholder, which makes the
#             agent need FERRYPAD_SERVER at run time)
#   --out     where the .deb files go (default: build/deb)
# Prints the paths of the built packages on standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
out="$repo/build/deb"
server=""
while [ $# -gt 0 ]; do
  case "$1" in
    --server) server="${2:?--server needs a URL}"; shift ;;
    --out) out="$(mkdir -p "${2:?--out needs a directory}" && cd "$2" && pwd)"; shift ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "build-deb.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
  shift
done

./scripts/install-deps.sh build package

# dpkg-buildpackage writes next to the source directory, so the tree is copied into a
# directory of its own under build/ (always the same path, so that ccache finds its work).
version="$(dpkg-parsechangelog -l debian/changelog -S Version)"
stage="$repo/build/deb-src"
src="$stage/ferrypad-agent-$version"
rm -rf "$stage"
mkdir -p "$src" "$out"
tar -C "$repo" --exclude=./build --exclude=./.git --exclude=./node_modules -cf - . | tar -C "$src" -xf -

jobs="${FERRYPAD_BUILD_JOBS:-$(nproc)}"
(
  cd "$src"
  export DEB_BUILD_OPTIONS="parallel=$jobs${DEB_BUILD_OPTIONS:+ $DEB_BUILD_OPTIONS}"
  export FERRYPAD_PRODUCTION_SERVER_URL="$server"
  dpkg-buildpackage -b -us -uc >&2
)
for f in "$stage"/*.deb "$stage"/*.ddeb "$stage"/*.changes "$stage"/*.buildinfo; do
  [ -e "$f" ] || continue
  mv -f "$f" "$out/"
  case "$f" in *.deb) echo "$out/$(basename "$f")" ;; esac
done
