#!/usr/bin/env bash
# Builds the Debian packages and checks them: lintian without errors, the exact file lists,
# the control fields, stripped programs, the MIT licence, the ydotoold units and udev rule,
# the units through systemd-analyze verify, and, when
# run as root, an install (man shows the pages, systemd finds the units) and a purge that
# leaves no file behind. Exits non-zero on the first failed check.
#
# Usage: scripts/check-package.sh [DIR]    DIR: take the .deb files from there, do not build
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { printf 'package check failed: %s\n' "$*" >&2; exit 1; }
ok() { printf 'ok: %s\n' "$*" >&2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/ferrypad-pkg.XXXXXX")"
trap 'rm -rf "$work"' EXIT

if [ $# -ge 1 ]; then
  ./scripts/install-deps.sh package
  debdir="$(cd "$1" && pwd)"  # apt-get takes a file only by a path with a slash
else
  debdir="$work/debs"
  # The debug-symbol packages are left out: they take minutes to compress and are not checked.
  DEB_BUILD_OPTIONS="noddebs${DEB_BUILD_OPTIONS:+ $DEB_BUILD_OPTIONS}" ./scripts/build-deb.sh --out "$debdir" >/dev/null
fi
agent_deb="$(ls "$debdir"/ferrypad-agent_*.deb)"
devserver_deb="$(ls "$debdir"/ferrypad-devserver_*.deb)"

# 1. lintian: no errors. Warnings are printed for the reader.
lintian --fail-on error --tag-display-limit 0 "$agent_deb" "$devserver_deb" >"$work/lintian" 2>&1 || {
  cat "$work/lintian" >&2
  fail "lintian reports errors"
}
grep -v 'running with root privileges' "$work/lintian" | sed 's/^/    lintian: /' >&2 || true
ok "lintian: no errors"

# 2. The file lists, exactly (directories left out).
files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort; }
want_agent='/usr/bin/ferrypad-agent
/usr/bin/ferrypad-doctor
/usr/lib/systemd/system/ferrypad-ydotoold@.service
/usr/lib/systemd/user/ferrypad-agent.service
/usr/lib/systemd/user/ferrypad-ydotoold.service
/usr/share/doc/ferrypad-agent/README.md.gz
/usr/share/doc/ferrypad-agent/USAGE.md.gz
/usr/share/doc/ferrypad-agent/changelog.gz
/usr/share/doc/ferrypad-agent/copyright
/usr/share/ferrypad-agent/70-ferrypad-uinput.rules
/usr/share/man/man1/ferrypad-agent.1.gz
/usr/share/man/man1/ferrypad-doctor.1.gz'
want_devserver='/usr/bin/ferrypad-devserver
/usr/share/doc/ferrypad-devserver/changelog.gz
/usr/share/doc/ferrypad-devserver/copyright
/usr/share/man/man1/ferrypad-devserver.1.gz'
diff <(echo "$want_agent") <(files "$agent_deb") >&2 || fail "ferrypad-agent's files differ (- wanted, + packaged)"
diff <(echo "$want_devserver") <(files "$devserver_deb") >&2 || fail "ferrypad-devserver's files differ (- wanted, + packaged)"
ok "file lists"

# 3. Control fields: the desktop tools as alternatives, never forced on the other desktop.
field() { dpkg-deb -f "$1" "$2"; }
depends="$(field "$agent_deb" Depends)"
case "$depends" in *ca-certificates*) ;; *) fail "Depends lacks ca-certificates: $depends" ;; esac
case "$depends" in *libssl3*) ;; *) fail "Depends lacks the TLS library: $depends" ;; esac
for tool in xsel xclip xdotool wl-clipboard wtype ydotool qdbus sway foot xvfb libgtest; do
  case "$depends" in *"$tool"*) fail "Depends forces $tool: $depends" ;; esac
done
[ "$(field "$agent_deb" Recommends)" = "wl-clipboard | xsel | xclip, wtype | xdotool" ] ||
  fail "Recommends is \"$(field "$agent_deb" Recommends)\""
[ "$(field "$agent_deb" Suggests)" = "ydotool, qdbus-qt5, xdg-desktop-portal" ] || fail "Suggests is \"$(field "$agent_deb" Suggests)\""
case "$(field "$devserver_deb" Depends)" in *ferrypad-agent*) fail "the dev server depends on the agent" ;; esac
[ "$(field "$agent_deb" Version)" = "$(dpkg-parsechangelog -S Version)" ] || fail "version differs from debian/changelog"
ok "control fields"

# 4. Stripped programs, and the units naming them.
dpkg-deb -x "$agent_deb" "$work/root"
dpkg-deb -x "$devserver_deb" "$work/root"
for prog in ferrypad-agent ferrypad-doctor ferrypad-devserver; do
  if readelf -S "$work/root/usr/bin/$prog" | grep -qE '\.(symtab|debug_info)'; then fail "$prog is not stripped"; fi
done
grep -qx 'ExecStart=/usr/bin/ferrypad-agent' "$work/root/usr/lib/systemd/user/ferrypad-agent.service" ||
  fail "the user unit does not start /usr/bin/ferrypad-agent"
for unit in system/ferrypad-ydotoold@.service user/ferrypad-ydotoold.service; do
  grep -q '^ExecStart=/usr/bin/ydotoold ' "$work/root/usr/lib/systemd/$unit" ||
    fail "$unit does not start /usr/bin/ydotoold"
done
ok "stripped programs"

# 4a. The licence: MIT, in the machine-readable form (lintian checks the syntax).
for pkg in ferrypad-agent ferrypad-devserver; do
  copyright="$work/root/usr/share/doc/$pkg/copyright"
  grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright" &&
    grep -q '^License: Expat$' "$copyright" && grep -q 'MIT' "$copyright" ||
    fail "$pkg's copyright does not give the MIT (Expat) licence in DEP-5 form"
  if grep -qi 'all rights reserved' "$copyright"; then fail "$pkg's copyright reserves all rights"; fi
done
[ -f LICENSE ] && grep -q '^Copyright (c) .* the ferrypad developers$' LICENSE && grep -q '^MIT License$' LICENSE ||
  fail "LICENSE is not the MIT licence of the ferrypad developers"
ok "licence"

# 4b. ydotoold. The user service follows the user at the seat: /dev/uinput through the udev
# rule's uaccess tag, the socket in the user's runtime directory, where the agent's unit
# looks. The rule is installed for an administrator to copy, not where udev reads it. The
# system unit is seat-wide, says so, and keeps no privilege the daemon does not need.
agent_unit="$work/root/usr/lib/systemd/user/ferrypad-agent.service"
user_unit="$work/root/usr/lib/systemd/user/ferrypad-ydotoold.service"
system_unit="$work/root/usr/lib/systemd/system/ferrypad-ydotoold@.service"
rule="$work/root/usr/share/ferrypad-agent/70-ferrypad-uinput.rules"
grep -qx 'KERNEL=="uinput", SUBSYSTEM=="misc", TAG+="uaccess", OPTIONS+="static_node=uinput"' "$rule" ||
  fail "the udev rule does not give /dev/uinput the uaccess tag"
if find "$work/root" -path '*/udev/rules.d/*' | grep -q .; then fail "a udev rule is installed where udev reads it"; fi
served="$(sed -n 's/^ExecStart=[^ ]* .*--socket-path=\([^ ]*\).*/\1/p' "$user_unit")"
wanted="$(sed -n 's/^Environment=FERRYPAD_YDOTOOL_SOCKET=//p' "$agent_unit")"
case "$served" in %t/*) ;; *) fail "the user ydotoold's socket is not in the runtime directory: $served" ;; esac
[ -n "$served" ] && [ "$served" = "$wanted" ] ||
  fail "the agent looks for ydotoold's socket at \"$wanted\", the user service serves \"$served\""
grep -q -- '--socket-perm=0600' "$user_unit" || fail "the user ydotoold's socket is not mode 0600"
grep -qx 'RuntimeDirectoryMode=0700' "$user_unit" || fail "the user ydotoold's directory is not mode 0700"
grep -qi 'seat-wide' "$system_unit" || fail "the system ydotoold unit does not say it is seat-wide"
for line in 'CapabilityBoundingSet=' 'PrivateNetwork=yes' 'RestrictAddressFamilies=AF_UNIX' 'DevicePolicy=closed' \
  'DeviceAllow=/dev/uinput rw' 'SystemCallFilter=@system-service' 'NoNewPrivileges=yes' 'ProtectSystem=strict' \
  'ProtectHome=yes' 'ProtectKernelTunables=yes' 'ProtectKernelModules=yes' 'ProtectControlGroups=yes'; do
  grep -qxF -- "$line" "$system_unit" || fail "the system ydotoold unit lacks $line"
done
grep -q '^ExecStartPost=+/bin/sh .*chown' "$system_unit" || fail "the system ydotoold unit's chown does not run with full privileges"
ok "ydotoold units and udev rule"

# 5. systemd-analyze verify. It wants the programs the units start to exist; neither the
# agent (before an install) nor ydotool 1.x is on this machine, so copies of the units point
# at stand-ins, and the manual pages they name are checked after the install below. Any word
# from verify is a failure.
mkdir -p "$work/verify/bin" "$work/run"
chmod 700 "$work/run"
for prog in ferrypad-agent ydotoold; do cp /bin/true "$work/verify/bin/$prog"; done
sed "s|/usr/bin/|$work/verify/bin/|g" "$work/root/usr/lib/systemd/user/ferrypad-agent.service" \
  >"$work/verify/ferrypad-agent.service"
sed "s|/usr/bin/|$work/verify/bin/|g" "$work/root/usr/lib/systemd/user/ferrypad-ydotoold.service" \
  >"$work/verify/ferrypad-ydotoold.service"
sed "s|/usr/bin/|$work/verify/bin/|g" "$work/root/usr/lib/systemd/system/ferrypad-ydotoold@.service" \
  >"$work/verify/ferrypad-ydotoold@alice.service"
verify() {
  local out
  out="$("$@" 2>&1)" || true
  [ -z "$out" ] || { echo "$out" >&2; fail "systemd-analyze verify complains: $*"; }
}
verify env XDG_RUNTIME_DIR="$work/run" systemd-analyze verify --man=no --user "$work/verify/ferrypad-agent.service"
verify env XDG_RUNTIME_DIR="$work/run" systemd-analyze verify --man=no --user "$work/verify/ferrypad-ydotoold.service"
verify systemd-analyze verify --man=no "$work/verify/ferrypad-ydotoold@alice.service"
ok "systemd-analyze verify"

# 6. As root: install, look, purge, and nothing may be left.
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: install and purge round trip (needs root)" >&2
  exit 0
fi
if dpkg-query -W -f='${Status}' ferrypad-agent ferrypad-devserver 2>/dev/null | grep -q 'installed'; then
  fail "ferrypad-agent or ferrypad-devserver is installed already; purge it first"
fi
leftovers() {
  find /usr /etc /var/lib /opt -xdev \( -name '*ferrypad*' -o -path '*ferrypad*' \) 2>/dev/null | sort
}
leftovers >"$work/before"
env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$agent_deb" "$devserver_deb" \
  >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install"; }
man -w ferrypad-agent >/dev/null && man -w ferrypad-doctor >/dev/null && man -w ferrypad-devserver >/dev/null ||
  fail "man does not find the pages"
MANWIDTH=80 man ferrypad-agent 2>/dev/null | grep -q 'FERRYPAD_CLIPBOARD_TIMEOUT_MS' || fail "man ferrypad-agent lacks the settings"
verify env XDG_RUNTIME_DIR="$work/run" systemd-analyze verify --user /usr/lib/systemd/user/ferrypad-agent.service
verify env XDG_RUNTIME_DIR="$work/run" systemd-analyze verify --user "$work/verify/ferrypad-ydotoold.service"
verify systemd-analyze verify "$work/verify/ferrypad-ydotoold@alice.service"  # now with its manual page
/usr/bin/ferrypad-doctor --help >/dev/null || fail "the installed doctor does not run"
env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq ferrypad-agent ferrypad-devserver \
  >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get purge"; }
leftovers >"$work/after"
diff "$work/before" "$work/after" >&2 || fail "the purge left files behind (+ lines)"
ok "install and purge round trip"
