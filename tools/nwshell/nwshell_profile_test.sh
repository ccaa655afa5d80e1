#!/usr/bin/env bash
# The stand-in shell removes the browser's profile once it is gone, even when the browser's
# helpers live on and go on writing into the profile (Chromium's do, the more so on a loaded
# machine), or the browser itself does not end. Stand-in browsers play those parts, so no
# display and no Chromium are needed.
#
#   nwshell_profile_test.sh BUILD_DIR
set -euo pipefail
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR

nw=$(ls "$1"/nw/*/nw)
work=$(mktemp -d "${TMPDIR:-/tmp}/nwshell-profile-test-XXXXXX")
shell=
cleanup() {
  if [ -n "$shell" ]; then kill -9 "$shell" 2>/dev/null || true; fi
  # Whatever of the stand-ins the shell left running.
  if [ -f "$work/pids" ]; then xargs kill -9 <"$work/pids" 2>/dev/null || true; fi
  for _ in $(seq 50); do rm -rf "$work" 2>/dev/null && return 0; sleep 0.2; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $case: $*" >&2; exit 1; }

mkdir "$work/tmp"
ziptool -n "$work/package.nw" \
  add package.json '{"window": {"width": 400, "height": 300}}' \
  add redirect.html '<script>self.location.href = "http://127.0.0.1:1/#0123456789ABCDEF";</script>' >/dev/null

# The stand-in browser; what it does is named by $PART:
#   brief     ended (SIGTERM), leaves a helper creating files in the profile for two seconds
#   lasting   ended, leaves a helper that writes on and makes the profile again when it is gone
#   closed    ends by itself, as when its window is closed, leaving a helper as lasting's
#   stubborn  does not end on SIGTERM and itself writes on as lasting's helper does
cat >"$work/browser" <<'EOF2'
#!/usr/bin/env bash
for a; do case $a in --user-data-dir=*) profile=${a#*=} ;; esac; done
echo $$ >>"$WORK/pids"
brief() {
  local n=0 end=$((SECONDS + 2))
  while [ "$SECONDS" -lt "$end" ]; do : >"$profile/file$((n++))" 2>/dev/null || true; done
}
lasting() {
  local n=0 end=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$end" ]; do
    mkdir -p "$profile/Default" 2>/dev/null && : >"$profile/Default/file$((n++))" 2>/dev/null || true
    sleep 0.05
  done
}
helper() { echo "$BASHPID" >>"$WORK/pids"; "$@" </dev/null >/dev/null 2>&1; }
case $PART in
  brief) trap 'helper brief & exit 0' TERM ;;
  lasting) trap 'helper lasting & exit 0' TERM ;;
  closed) echo "$profile" >"$WORK/profile"; sleep 0.5; helper lasting & exit 0 ;;
  stubborn) trap '' TERM; echo "$profile" >"$WORK/profile"; lasting; exit 0 ;;
esac
echo "$profile" >"$WORK/profile"
while :; do sleep 0.05; done
EOF2
chmod +x "$work/browser"

# part, seconds the shell may take to remove the profile
cases=(
  "brief 15"
  "lasting 15"
  "closed 15"
  "stubborn 25"  # it has 10 s to end
)
for c in "${cases[@]}"; do
  read -r case secs <<<"$c"
  rm -f "$work/profile"
  DISPLAY=:99 NWSHELL_CHROMIUM="$work/browser" TMPDIR="$work/tmp" WORK="$work" PART=$case "$nw" "$work/package.nw" 2>"$work/said" &
  shell=$!
  for _ in $(seq 100); do [ -s "$work/profile" ] && break; sleep 0.1; done
  [ -s "$work/profile" ] || fail "the browser did not start: $(cat "$work/said")"
  profile=$(cat "$work/profile")
  [[ $profile == "$work/tmp/nwshell-profile-"* ]] || fail "the profile $profile is not a fresh folder under TMPDIR"
  if [ "$case" = closed ]; then
    wait "$shell" && status=0 || status=$?
    [ "$status" = 0 ] || fail "the shell ended with $status where the browser ended with 0"
  else
    sleep 0.5
    kill -9 "$shell"  # as the program ends a session's shell
    wait "$shell" 2>/dev/null || true
  fi
  shell=

  for _ in $(seq $((secs * 10))); do [ -e "$profile" ] || break; sleep 0.1; done
  [ ! -e "$profile" ] || fail "the profile was left behind ($(find "$profile" | wc -l) entries in it)"
  sleep 1  # a helper still running would have made it again by now
  [ ! -e "$profile" ] || fail "the profile came back after its removal"
  echo "PASS: $case: the profile went with the shell, and nothing wrote into it afterwards"
done
