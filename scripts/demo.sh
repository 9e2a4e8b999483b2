#!/usr/bin/env bash
# The first thing to run: builds the agent and the dev paste server, starts the server, enrols
# a throw-away terminal identity with it, starts the agent, pushes a text and shows where it
# landed. Stops everything it started (by PID) when it ends, however it ends.
#
# Usage: scripts/demo.sh [--headless] [text]
#
# With a desktop (DISPLAY or WAYLAND_DISPLAY set) the text is pasted into the window that
# has the keyboard focus, followed by Enter; the demo waits 5 s so that you can focus, say, a
# text editor. The text starts with "#" so that it is only a comment if it lands in a shell.
# Without a desktop, or with --headless, it starts its own X server (Xvfb) with a Tk text
# window, pastes there, prints what the window holds, and exits non-zero unless that is
# exactly the text (this is how CI runs it).
#
# Your own identity (~/.config/ferrypad/agent.json) is never touched: the agent runs with HOME
# pointed at a temporary directory, which is removed at the end.
# Environment: FERRYPAD_DEMO_PRESET (build preset, default release), FERRYPAD_DEMO_KEEP=1
# keeps the temporary directory with the logs.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"

headless=0
text=""
while [ $# -gt 0 ]; do
  case "$1" in
    --headless) headless=1 ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) text="$1" ;;
  esac
  shift
done
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then headless=1; fi
if [ -z "$text" ]; then
  text="# ferrypad demo: héllo wörld, 你好, pasted at $(date +%H:%M:%S)"
fi

say() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }
fail() { printf '\033[1;31mdemo failed: %s\033[0m\n' "$*" >&2; exit 1; }

preset="${FERRYPAD_DEMO_PRESET:-release}"
say "building ferrypad-agent and ferrypad-devserver (preset $preset)"
./scripts/install-deps.sh runtime
./scripts/build.sh "$preset" ferrypad-agent ferrypad-devserver
agent_bin="$repo/build/$preset/clients/receiver-cli/ferrypad-agent"
server_bin="$repo/build/$preset/tools/devserver/ferrypad-devserver"

work="$(mktemp -d "${TMPDIR:-/tmp}/ferrypad-demo.XXXXXX")"
# Everything the demo starts runs in its own directory, not in the checkout (which may be a
# directory that only its owner can enter); the programs are named by absolute paths.
cd "$work"
pids=()
cleanup() {
  local status=$?
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[$i]}" 2>/dev/null || true
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    wait "${pids[$i]}" 2>/dev/null || true
  done
  if [ "${FERRYPAD_DEMO_KEEP:-0}" = 1 ]; then
    echo "logs kept in $work" >&2
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# wait_for <seconds> <command...>: runs the command every 0.1 s until it succeeds; fails
# when the time is up.
wait_for() {
  local limit=$(($1 * 10)) n=0
  shift
  until "$@"; do
    n=$((n + 1))
    if [ "$n" -ge "$limit" ]; then return 1; fi
    sleep 0.1
  done
}

# 1. The dev paste server, on a free loopback port.
say "starting the dev paste server"
"$server_bin" --listen 127.0.0.1:0 --port-file "$work/port" >"$work/devserver.out" 2>"$work/devserver.log" &
pids+=($!)
wait_for 10 test -s "$work/port" || fail "the dev server did not start: $(cat "$work/devserver.log")"
port="$(cat "$work/port")"
wait_for 5 grep -q '^enrolment code: ' "$work/devserver.out" || fail "the dev server printed no code"
code="$(sed -n 's/^enrolment code: //p' "$work/devserver.out")"
server="http://127.0.0.1:$port"
echo "    $server, enrolment code $code" >&2

# 2. Where the text goes: the user's desktop, or a headless X server with a Tk text window.
agent_env=(HOME="$work/home" FERRYPAD_SERVER="$server" FERRYPAD_ENROLL="$code" FERRYPAD_AGENT_ADDR=-)
if [ "$headless" = 1 ]; then
  say "starting a headless desktop (Xvfb) with a text window"
  for tool in Xvfb wish xclip xdotool; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh test installs it)"
  done
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" 2>"$work/xvfb.log" &
  pids+=($!)
  wait_for 10 grep -q '[0-9]' "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  display=":$(tr -dc 0-9 <"$work/display")"
  # Ctrl+Shift+V (the agent's first chord) inserts the clipboard as xclip reads it (exact
  # bytes); Enter writes the window's content to a file, which is what the demo checks.
  cat >"$work/window.tcl" <<'TCL'
wm title . "ferrypad demo"
text .t -width 80 -height 10
pack .t
set out [lindex $argv 0]
proc pasteClipboard {} {
  set f [open "|xclip -o -selection clipboard" r]
  fconfigure $f -translation binary -encoding binary
  set data [encoding convertfrom utf-8 [read $f]]
  close $f
  .t insert insert $data
}
proc submit {} {
  global out
  .t insert insert "\n"
  set f [open $out.part w]
  fconfigure $f -encoding utf-8 -translation lf
  puts -nonewline $f [.t get 1.0 {end - 1 chars}]
  close $f
  file rename -force $out.part $out
}
bind .t <Control-Shift-Key-V> {pasteClipboard; break}
bind .t <Return> {submit; break}
tkwait visibility .t
focus -force .t
update
close [open $out.ready w]
TCL
  DISPLAY="$display" wish "$work/window.tcl" "$work/window.txt" 2>"$work/wish.log" &
  pids+=($!)
  wait_for 10 test -e "$work/window.txt.ready" || fail "the Tk window did not come up: $(cat "$work/wish.log")"
  # The agent sees only the headless desktop, and none of your own FERRYPAD_* settings.
  agent_cmd=(env -u WAYLAND_DISPLAY -u XDG_CURRENT_DESKTOP -u KDE_FULL_SESSION)
  for v in $(compgen -e | grep '^FERRYPAD_' || true); do agent_cmd+=(-u "$v"); done
  agent_cmd+=(DISPLAY="$display")
else
  say "using your desktop (DISPLAY=${DISPLAY:-} WAYLAND_DISPLAY=${WAYLAND_DISPLAY:-})"
  agent_cmd=(env)
fi

# 3. The agent: enrols with the code, then connects.
say "starting ferrypad-agent (HOME=$work/home, so your own identity stays untouched)"
mkdir -p "$work/home"
"${agent_cmd[@]}" "${agent_env[@]}" "$agent_bin" 2>"$work/agent.log" &
agent_pid=$!
pids+=("$agent_pid")
connected() { grep -q ' connected$' "$work/agent.log" || ! kill -0 "$agent_pid" 2>/dev/null; }
wait_for 30 connected || true
if ! grep -q ' connected$' "$work/agent.log"; then
  cat "$work/agent.log" >&2
  fail "the agent did not connect to the dev server"
fi
sed 's/^/    agent: /' "$work/agent.log" >&2

# 4. Push the text and wait for the agent's ack.
if [ "$headless" = 0 ]; then
  say "focus the window where the text should go (a text editor, say); pasting in 5 s"
  for s in 5 4 3 2 1; do printf '%s… ' "$s" >&2; sleep 1; done
  echo >&2
fi
say "pushing: $text"
printf '%s' "$text" >"$work/text"
status="$(curl -sS --noproxy "*" --max-time 120 -o "$work/ack" -w '%{http_code}' --data-binary @"$work/text" "$server/paste")" ||
  fail "could not reach the dev server"
echo "    server answered $status: $(cat "$work/ack")" >&2
[ "$status" = 200 ] || { sed 's/^/    agent: /' "$work/agent.log" >&2; fail "the agent did not acknowledge the paste"; }

# 5. Where it landed.
if [ "$headless" = 1 ]; then
  want="$text"$'\n'
  landed() { [ -e "$work/window.txt" ] && [ "$(cat "$work/window.txt"; printf x)" = "${want}x" ]; }
  if ! wait_for 10 landed; then
    sed 's/^/    agent: /' "$work/agent.log" >&2
    fail "the window holds $(printf '%q' "$(cat "$work/window.txt" 2>/dev/null)"), not the text"
  fi
  say "the headless text window now holds:"
  sed 's/^/    | /' "$work/window.txt" >&2
else
  say "the text is on your clipboard and was pasted into the focused window, followed by Enter"
fi
grep -E 'message-status|paste:' "$work/agent.log" | sed 's/^/    agent: /' >&2 || true
say "demo passed; stopping the agent, the server and everything else it started"
