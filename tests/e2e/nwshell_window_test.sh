#!/usr/bin/env bash
# The stand-in shell as ./run uses it: the program runs from a folder holding the stand-in
# under nw/ (the default root "."), its first session opens the front end, and the exit call
# of the front end ends the window, the session and the program.
#
#   nwshell_window_test.sh BUILD_DIR headless
#       no display, or no Chromium: the shell announces the address and lives until stopped
#   nwshell_window_test.sh BUILD_DIR window [SHOT.png]
#       under Xvfb with Chromium: a window of the manifest's size showing the page from its top
#       edge, screenshot into SHOT.png
# Exits 77 (skipped) in window mode when Xvfb or Chromium is not installed.
set -euo pipefail
# A command that stops the script names itself.
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR

build=$(cd "$1" && pwd)
mode=$2
shot=${3:-$build/nwshell-window.png}

fail() { echo "FAIL: $*" >&2; [ -f "$work/.stderr" ] && sed 's/^/  kscbend: /' "$work/.stderr" >&2; exit 1; }

if [ "$mode" = window ]; then
  command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is not installed"; exit 77; }
  command -v chromium >/dev/null || command -v chromium-browser >/dev/null ||
    { echo "SKIP: Chromium is not installed"; exit 77; }
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/nwshell-test-XXXXXX")
pids=()
shellpid=
cleanup() {
  # The program leaves its shells running when it is killed; a shell takes its window along.
  if [ -n "$shellpid" ]; then kill "$shellpid" 2>/dev/null || true; fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # Chromium's helpers outlive the browser by a moment and may still write below tmp/.
  for _ in $(seq 50); do rm -rf "$work" 2>/dev/null && return 0; sleep 0.2; done
  rm -rf "$work"
}
trap cleanup EXIT

# The layout of build/: the program, its settings and the stand-in under nw/.
cp "$build/kscbend" "$work/"
cp -rL "$build/nw" "$work/nw"
mkdir "$work/tmp"
printf '{"Width": 400, "Height": 850, "Debug": 1, "Frame": true}\n' >"$work/zorvik_settings.json"

port=
for _ in $(seq 50); do
  # Below the kernel's ephemeral range, where the other tests' free ports come from.
  p=$((20000 + RANDOM % 12000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
done
[ -n "$port" ] || fail "no free port"
api() { curl -s -m 5 "$@"; }

# Waits up to $1 seconds for the command after it to succeed.
until_ok() {
  local secs=$1; shift
  for _ in $(seq $((secs * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}

start_program() {
  (cd "$work" && exec env TMPDIR="$work/tmp" "$@" ./kscbend -port="$port" >"$work/.stdout" 2>"$work/.stderr") &
  program=$!
  pids+=("$program")
  until_ok 15 api -o /dev/null "http://127.0.0.1:$port/api/nw/check" || fail "the program does not answer"
}

ended() { ! kill -0 "$1" 2>/dev/null; }

# The one open session's id and shell pid, once the shell has started.
session() {
  local list
  list=$(api "http://127.0.0.1:$port/api/nw/check")
  [[ $list =~ \"Sid\":\"([0-9A-F]{16})\",\"Pid\":([1-9][0-9]*) ]] || return 1
  sid=${BASH_REMATCH[1]} shellpid=${BASH_REMATCH[2]}
}

# The front end's exit call, through the redirect, then the last-session rule.
stop_and_expect_exit() {
  local code
  code=$(api -L -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api//nw/stop/$sid")
  [ "$code" = 200 ] || fail "stop answered $code"
  until_ok 15 ended "$program" || fail "the program did not end after its last session"
  wait "$program" && status=0 || status=$?
  [ "$status" = 0 ] || fail "the program ended with status $status"
  grep -q "No sessions open.  Exiting" "$work/.stderr" || fail "no last-session line"
  ls "$work/tmp" | grep -q KSC_NW && fail "a package file was left behind"
  return 0
}

if [ "$mode" = headless ]; then
  start_program env -u DISPLAY -u WAYLAND_DISPLAY
  until_ok 15 session || fail "no session with a started shell"
  sleep 1
  kill -0 "$shellpid" 2>/dev/null || fail "the shell did not stay without a display"
  # What the shell tells, run by hand on the session's own package.
  pkg=$(ls "$work"/tmp/KSC_NW*)
  want="open http://127.0.0.1:$port/#$sid in a browser"
  for how in "no display" "no Chromium found"; do
    if [ "$how" = "no display" ]; then envs=(-u DISPLAY -u WAYLAND_DISPLAY); else envs=(DISPLAY=:99 NWSHELL_CHROMIUM=/nonexistent); fi
    env "${envs[@]}" "$work/nw/"*/nw "$pkg" 2>"$work/said" &
    shell=$!
    pids+=("$shell")
    until_ok 5 grep -q "in a browser" "$work/said" || true
    kill -0 "$shell" 2>/dev/null || fail "the shell ended with $how"
    kill "$shell" 2>/dev/null || true
    grep -qF "nw: $how; $want" "$work/said" || fail "the shell said: $(cat "$work/said")"
  done
  stop_and_expect_exit
  echo "PASS: headless shell announced $want and ended with its session"
  exit 0
fi

# A display of our own; Xvfb picks a free number.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=("$!")
until_ok 10 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -1 "$work/display")"

start_program
until_ok 15 session || fail "no session with a started shell"
window() { xwininfo -root -tree 2>/dev/null | grep -E '^ +0x[0-9a-f]+ .* 400x850\+' | head -1; }
has_window() { [ -n "$(window)" ]; }
no_window() { [ -z "$(window)" ]; }
until_ok 30 has_window || fail "no 400x850 window: $(xwininfo -root -tree | grep -E ' [0-9]+x[0-9]+\+' | head -20)"
echo "window: $(window)"
sleep 5 # the page loads and draws
import -window root "$shot"
echo "screenshot: $shot"

# Nothing of the browser's own lies over the top of the page (its warning bar is white, where
# the page is #fafafa), and the legend's dark text shows there.
origin=$(window | awk '{print $NF}')  # "+X+Y" on the screen
wx=${origin#+}; wx=${wx%%+*}; wy=${origin##*+}
top() { convert "$shot" -crop "400x50+$wx+$wy" +repage -colorspace Gray -format "$1" info:; }
[ "$(top '%[fx:maxima.r == 1]')" = 0 ] || fail "something white covers the top of the page"
[ "$(top '%[fx:minima.r < 0.4]')" = 1 ] || fail "no title text at the top of the page"

stop_and_expect_exit
until_ok 10 no_window || fail "the window stayed after its session was stopped"
no_profile() { ! ls "$work/tmp" | grep -q nwshell-profile; }
# The shell gives the browser 10 s to end, then ends what is left of it and removes the profile.
until_ok 35 no_profile || fail "the shell's profile was left behind: $(cd "$work/tmp" && find nwshell-profile-* -maxdepth 1 | head)"
echo "PASS: the stand-in shell opened a 400x850 window and closed it with its session"
