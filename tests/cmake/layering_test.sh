#!/usr/bin/env bash
# The layering check: an include of a module that the target does not declare, and an internal
# header included from outside its module (its folder and that folder's mirror in tests/), are
# named; includes of the own module, of declared modules, and of internal headers from the
# module's own tests pass.
#
#   layering_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/layering-test-XXXXXX")
trap 'rm -rf "$work"' EXIT

p=$work/project
mkdir -p "$p/src/low" "$p/src/mid" "$p/src/side" "$p/tests/low"
cat >"$p/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.25)
project(layering_check LANGUAGES CXX)
include($src/cmake/ksc.cmake)
enable_testing()
add_subdirectory(src/low)
add_subdirectory(src/mid)
add_subdirectory(src/side)
add_subdirectory(tests/low)
ksc_check_layering()
END
echo 'ksc_library(NAME low SOURCES low.cpp)' >"$p/src/low/CMakeLists.txt"
echo 'ksc_library(NAME mid SOURCES mid.cpp DEPS low)' >"$p/src/mid/CMakeLists.txt"
echo 'ksc_library(NAME side SOURCES side.cpp)' >"$p/src/side/CMakeLists.txt"
echo 'add_executable(low_test low_test.cpp)
target_link_libraries(low_test PRIVATE low)' >"$p/tests/low/CMakeLists.txt"
echo 'int Low();' >"$p/src/low/low.h"
echo 'int Hidden();' >"$p/src/low/internal.h"
printf '#include "low/low.h"\n#include "low/internal.h"\nint Low() { return 1; }\n' >"$p/src/low/low.cpp"
printf '#include "low/low.h"\n#include "low/internal.h"\nint main() { return Low(); }\n' >"$p/tests/low/low_test.cpp"
printf '#include "mid/mid.h"\n#include "low/low.h"\n#include "low/internal.h"\nint Mid() { return Low(); }\n' >"$p/src/mid/mid.cpp"
printf '#include "low/low.h"\nint Mid();\n' >"$p/src/mid/mid.h"
printf '#include "mid/mid.h"\n#include <vector>\nint Side() { return 0; }\n' >"$p/src/side/side.cpp"

cmake -S "$p" -B "$work/build" -G Ninja >"$work/configure" 2>&1 || { cat "$work/configure" >&2; exit 1; }
check() { cmake -DKSC_LAYERING="$work/build/layering.cmake" -P "$src/cmake/layering.cmake" >"$work/out" 2>&1; }
fail() { echo "FAIL: $1" >&2; sed 's/^/  check: /' "$work/out" >&2; exit 1; }
says() { tr -s ' \n' ' ' <"$work/out" | grep -qF "$1"; }

if check; then fail "the check passed an undeclared include and an internal header from outside"; fi
says 'src/side/side.cpp: "mid/mid.h" is a header of src/mid, which side does not declare' ||
  fail "the undeclared include is not named"
says 'src/mid/mid.cpp: "low/internal.h" is internal to src/low' || fail "the internal header from outside is not named"
for ok in 'src/low/low.cpp' 'tests/low/low_test.cpp' 'src/mid/mid.h' '"low/low.h"'; do
  if says "$ok"; then fail "an allowed include is named: $ok"; fi
done

# Mended, the same tree passes: declare the module, drop the internal include.
printf '#include "mid/mid.h"\n#include "low/low.h"\nint Mid() { return Low(); }\n' >"$p/src/mid/mid.cpp"
echo 'ksc_library(NAME side SOURCES side.cpp DEPS mid)' >"$p/src/side/CMakeLists.txt"
cmake -S "$p" -B "$work/build" -G Ninja >"$work/configure" 2>&1 || { cat "$work/configure" >&2; exit 1; }
check || fail "a tree that keeps to its declarations did not pass"
echo "PASS: the layering check names what crosses it and passes what keeps to it"
