# Sourced by the scripts that install Debian packages.
#
#   install_missing <who> <package>...
#
# Installs those of the packages that are not installed yet and leaves their names in
# `installed`. As root it runs apt-get itself, otherwise through sudo; where there is no sudo
# it prints what to run as root and ends the script.

installed=()

# Runs a command as root: itself when we are root, else through sudo.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_missing() {
  local who=$1 p
  shift
  installed=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || installed+=("$p")
  done
  [ ${#installed[@]} -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null; then
    echo "$who: missing ${installed[*]}; there is no sudo here, so run as root:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${installed[*]}" >&2
    exit 1
  fi
  echo "$who: installing ${installed[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends "${installed[@]}"
}
