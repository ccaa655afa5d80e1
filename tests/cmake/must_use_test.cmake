# A dropped must-use result (a Result, a Status, an exiting Result, a register transfer, a
# parse, a failure not returned) stops the build: the probe is compiled with the compile command
# the build uses for it, once with every result ignored on purpose (it must compile) and once
# per case that drops one (each must fail, with unused-result errors only). And no source of
# ours names std::expected itself, which nothing marks must-use: platform/error.h alone builds
# Result on it.
#
#   cmake -DSRC=<source folder> -DBUILD=<build folder> -DPROBE=<must_use_probe.cpp> -P must_use_test.cmake
cmake_minimum_required(VERSION 3.25)

set(failed)
file(GLOB_RECURSE sources RELATIVE ${SRC} ${SRC}/src/* ${SRC}/tools/* ${SRC}/tests/* ${SRC}/bench/*)
list(FILTER sources INCLUDE REGEX "\\.(h|hpp|cpp|cc|y)$")
list(REMOVE_ITEM sources src/platform/error.h)
foreach(f ${sources})
  file(STRINGS ${SRC}/${f} bare REGEX "std::expected<")
  foreach(line ${bare})
    string(STRIP "${line}" line)
    list(APPEND failed "${f}: names std::expected, which is not must-use; use plat::Result: ${line}")
  endforeach()
endforeach()

file(READ ${BUILD}/compile_commands.json db)
string(JSON n LENGTH "${db}")
set(cmd)
math(EXPR last "${n} - 1")
foreach(i RANGE ${last})
  string(JSON file GET "${db}" ${i} file)
  if(file STREQUAL PROBE)
    string(JSON cmd GET "${db}" ${i} command)
    string(JSON dir GET "${db}" ${i} directory)
  endif()
endforeach()
if(NOT cmd)
  message(FATAL_ERROR "${PROBE} has no compile command in ${BUILD}/compile_commands.json")
endif()

# The command less its outputs and the source: what is left are the build's flags.
separate_arguments(words UNIX_COMMAND "${cmd}")
set(flags)
set(skip OFF)
foreach(w ${words})
  if(skip)
    set(skip OFF)
  elseif(w MATCHES "^-(o|c|MT|MF)$")
    set(skip ON)
  elseif(NOT w MATCHES "^-MD$")
    list(APPEND flags "${w}")
  endif()
endforeach()

function(probe def)
  execute_process(COMMAND ${flags} -fsyntax-only ${def} ${PROBE}
                  WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(rc ${rc} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

probe("")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "The probe with every result ignored on purpose does not compile:\n${out}")
endif()

foreach(case RESULT STATUS EXIT PARSE XFER FAIL)
  probe(-DDROP_${case})
  string(REGEX MATCHALL "[^\n]*error:[^\n]*" errors "${out}")
  set(others ${errors})
  list(FILTER others EXCLUDE REGEX "unused-result")
  if(rc EQUAL 0 OR NOT errors)
    list(APPEND failed "DROP_${case}: the dropped result compiles")
  elseif(others)
    list(APPEND failed "DROP_${case}: fails for another reason:\n${out}")
  endif()
endforeach()
if(failed)
  list(JOIN failed "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "PASS: every dropped must-use result is a build error, and no source names std::expected")
