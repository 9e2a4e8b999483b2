#!/usr/bin/env bash
# Installs the Debian 12 packages of the named sets that are missing; nothing when none is.
#
# Usage: scripts/install-deps.sh [set...]      (no set: all of them)
#   build     compiler, CMake and the libraries the programs link
#   runtime   the desktop tools the agent drives, and the CA certificates
#   test      what the tests and the headless demo use
#   package   what building and checking the Debian packages uses
#
# Non-interactive and idempotent. Installing needs root: as another user it goes through
# sudo when sudo can be used, and otherwise names the missing packages and the command that
# installs them. A missing runtime package only warns then (the agent tells which tool it
# lacks, and ferrypad-doctor shows the fix); a missing build or test package stops.
set -euo pipefail

build=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libssl-dev libutf8proc-dev libsystemd-dev
  scdoc
)
runtime=(
  ca-certificates
  xsel xclip xdotool
  wl-clipboard wtype
)
test=(
  libgtest-dev libgmock-dev
  openssl curl
  xvfb x11-utils tk
  sway foot
  # fuzz targets (scripts/fuzz.sh): clang with libFuzzer and the sanitizers' runtime
  clang libclang-rt-14-dev
  dbus-daemon dbus-bin python3 python3-gi qdbus-qt5
  mutter xdg-desktop-portal xdg-desktop-portal-gnome
  chromium
  # receivers of the real-desktop tests: a terminal, GTK 3 (a VTE terminal and a text view), Qt 5
  xterm gir1.2-gtk-3.0 gir1.2-vte-2.91 python3-pyqt5
  # the Qt 5 receiver on Wayland (sway)
  qtwayland5
  # headless KDE: KWin, the real Klipper, and the portal's KDE backend for the keys
  kwin-wayland plasma-workspace xdg-desktop-portal-kde
)
package=(
  debhelper dpkg-dev lintian man-db systemd
)

sets=("$@")
if [ ${#sets[@]} -eq 0 ]; then sets=(build runtime test package); fi

missing=()
hard=0
for set in "${sets[@]}"; do
  case "$set" in
    build) wanted=("${build[@]}") ;;
    runtime) wanted=("${runtime[@]}") ;;
    test) wanted=("${test[@]}") ;;
    package) wanted=("${package[@]}") ;;
    *) echo "install-deps.sh: unknown package set \"$set\" (build, runtime, test, package)" >&2; exit 2 ;;
  esac
  for p in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
      if [ "$set" != runtime ]; then hard=1; fi
    fi
  done
done
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  # sudo asks for a password only when someone can type it.
  if command -v sudo >/dev/null && { [ -t 0 ] || sudo -n true 2>/dev/null; }; then
    as_root=(sudo)
  else
    as_root=(none)
  fi
fi

cannot() {
  echo "install-deps.sh: these Debian packages are missing: ${missing[*]}" >&2
  echo "install-deps.sh: as root, run: apt-get install --no-install-recommends ${missing[*]}" >&2
  if [ "$hard" = 1 ]; then exit 1; fi
  echo "install-deps.sh: going on without them; the agent says which tool it lacks" >&2
  exit 0
}
if [ "${as_root[*]}" = none ]; then cannot; fi

echo "installing: ${missing[*]}" >&2
"${as_root[@]}" apt-get update -qq || cannot
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" || cannot
