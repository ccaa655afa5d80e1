#!/usr/bin/env bash
# The build's folder lists: a listed folder without its CMakeLists.txt (still there or gone)
# stops the configure and is named, and so is a folder with a CMakeLists.txt that no list
# adds; a tree whose lists and folders agree configures.
#
#   subdirs_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/subdirs-test-XXXXXX")
trap 'rm -rf "$work"' EXIT

project=$work/project
mkdir -p "$project/mods/kept" "$project/mods/lost"
cat >"$project/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(subdirs_check LANGUAGES NONE)
include($src/cmake/ksc.cmake)
ksc_add_subdirs(\${LISTED})
ksc_check_all_added(IN mods)
EOF
echo 'message(STATUS "kept: added")' >"$project/mods/kept/CMakeLists.txt"
echo 'int lost;' >"$project/mods/lost/lost.cpp"  # a module whose CMakeLists.txt went missing

# configure NAME LIST: configures the project with the folders of LIST; its output in out-NAME.
configure() { cmake -S "$project" -B "$work/build-$1" -G Ninja "-DLISTED=$2" >"$work/out-$1" 2>&1; }
fail() { echo "FAIL: $1" >&2; sed 's/^/  cmake: /' "$work/out-$2" >&2; exit 1; }
# says NAME TEXT: whether the output of NAME holds TEXT, however CMake broke its lines.
says() { tr -s ' \n' ' ' <"$work/out-$1" | grep -qF "$2"; }

configure kept "mods/kept" || fail "a tree whose lists and folders agree did not configure" kept
says kept "kept: added" || fail "the listed folder was not added" kept

for gone in lost absent; do
  if configure "$gone" "mods/kept;mods/$gone"; then fail "the configure went on without $gone/CMakeLists.txt" "$gone"; fi
  says "$gone" "$project/mods/$gone/CMakeLists.txt is missing" || fail "the error does not name $gone/CMakeLists.txt" "$gone"
done

mkdir "$project/mods/extra"
touch "$project/mods/extra/CMakeLists.txt"
if configure extra "mods/kept"; then fail "the configure went on with mods/extra on no list" extra; fi
says extra "No list adds these folders" || fail "the error does not tell what is wrong" extra
says extra "$project/mods/extra/CMakeLists.txt" || fail "the error does not name mods/extra" extra
echo "PASS: the folder lists and the folders agree"
