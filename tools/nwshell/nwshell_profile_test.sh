#!/usr/bin/env bash
# The stand-in shell removes the browser's profile when it is killed, even though a helper of
# the browser goes on writing into the profile for a while after the browser itself ended
# (Chromium's do). A stand-in browser plays that part, so no display and no Chromium are needed.
#
#   nwshell_profile_test.sh BUILD_DIR
set -euo pipefail
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR

nw=$(ls "$1"/nw/*/nw)
work=$(mktemp -d "${TMPDIR:-/tmp}/nwshell-profile-test-XXXXXX")
shell=
cleanup() {
  if [ -n "$shell" ]; then kill -9 "$shell" 2>/dev/null || true; fi
  # The helper ends on its own within seconds; until then the folder may refill.
  for _ in $(seq 50); do rm -rf "$work" 2>/dev/null && return 0; sleep 0.2; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir "$work/tmp"
ziptool -n "$work/package.nw" \
  add package.json '{"window": {"width": 400, "height": 300}}' \
  add redirect.html '<script>self.location.href = "http://127.0.0.1:1/#0123456789ABCDEF";</script>' >/dev/null

# Ended by the shell's death (SIGTERM), it leaves a helper creating files in the profile for
# two seconds.
cat >"$work/browser" <<'EOF'
#!/usr/bin/env bash
for a; do case $a in --user-data-dir=*) profile=${a#*=} ;; esac; done
echo "$profile" >"$WORK/profile"
helper() {
  local n=0 end=$((SECONDS + 2))
  while [ "$SECONDS" -lt "$end" ]; do : >"$profile/file$((n++))" 2>/dev/null || true; done
}
trap 'helper </dev/null >/dev/null 2>&1 & exit 0' TERM
while :; do sleep 0.05; done
EOF
chmod +x "$work/browser"

DISPLAY=:99 NWSHELL_CHROMIUM="$work/browser" TMPDIR="$work/tmp" WORK="$work" "$nw" "$work/package.nw" 2>"$work/said" &
shell=$!
for _ in $(seq 100); do [ -s "$work/profile" ] && break; sleep 0.1; done
[ -s "$work/profile" ] || fail "the browser did not start: $(cat "$work/said")"
profile=$(cat "$work/profile")
[[ $profile == "$work/tmp/nwshell-profile-"* ]] || fail "the profile $profile is not a fresh folder under TMPDIR"
sleep 0.5
kill -9 "$shell"  # as the program ends a session's shell
wait "$shell" 2>/dev/null || true
shell=

for _ in $(seq 150); do [ -e "$profile" ] || break; sleep 0.1; done
[ ! -e "$profile" ] || fail "the profile was left behind ($(ls "$profile" | wc -l) files in it)"
echo "PASS: the profile went with the shell while the browser's helper still wrote into it"
