#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing ferrypad-agent needs.
# Idempotent and non-interactive; runs as root or through sudo.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libssl-dev libcurl4-openssl-dev libutf8proc-dev
  libgtest-dev libgmock-dev
  ca-certificates openssl curl
  # real desktop tools driven by the agent and by the integration tests
  xvfb xsel xclip xdotool x11-utils tk
  sway foot wl-clipboard wtype
  dbus-daemon python3 python3-gi qdbus-qt5
)

# The headless Wayland desktop of the integration tests runs sway, which refuses to run as
# root: it runs as this unprivileged system user (shared/testsupport/desktop.h).
desktop_user=ferrypad-desktop

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  echo "installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ! getent passwd "$desktop_user" >/dev/null; then
  "${sudo[@]}" useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin "$desktop_user"
fi
