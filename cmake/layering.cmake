# The layering check: every file includes only headers of its own module and of the modules its
# target declares (the target's direct link list), and an internal header (internal.h,
# *_internal.h) only from its own module's folder or that folder's mirror in tests/ or bench/.
# A module is the folder of a library target in src/ or tools/; its headers are checked against
# the libraries made in that folder together. An include in angle brackets counts when it names
# a file of ours.
#
#   cmake -DKSC_LAYERING=<build>/layering.cmake -P cmake/layering.cmake
# where the configure (ksc_check_layering in ksc.cmake) wrote the targets to KSC_LAYERING.
# Exits non-zero, naming every include that breaks the rules.
cmake_minimum_required(VERSION 3.25)
include(${KSC_LAYERING})
# Gives: KSC_SRC, KSC_BIN, KSC_LIBS (library targets), KSC_TARGETS (all), and per target T:
# KSC_DIR_<T> (its folder), KSC_SOURCES_<T>, KSC_DEPS_<T> (direct links made in the tree).

set(roots ${KSC_SRC}/src ${KSC_BIN}/src ${KSC_SRC}/tests ${KSC_SRC}/tools ${KSC_SRC}/bench)

# owner(OUT path): the folder of the deepest library folder holding path, or "".
function(owner out path)
  set(best "")
  foreach(d ${module_dirs})
    string(FIND "${path}" "${d}/" at)
    if(at EQUAL 0)
      string(LENGTH "${d}" n)
      string(LENGTH "${best}" m)
      if(n GREATER m)
        set(best ${d})
      endif()
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# resolve(OUT file name quoted): the file of ours that the include of name in file reads, or "";
# only one in quotes looks beside file first.
function(resolve out file name quoted)
  set(here)
  if(quoted)
    cmake_path(GET file PARENT_PATH here)
  endif()
  foreach(r ${here} ${roots})
    if(EXISTS ${r}/${name} AND NOT IS_DIRECTORY ${r}/${name})
      cmake_path(SET p NORMALIZE ${r}/${name})
      # A header generated in the build folder belongs where its source folder is.
      string(REPLACE "${KSC_BIN}/src/" "${KSC_SRC}/src/" p "${p}")
      set(${out} ${p} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# mirrors(OUT dir): dir and its mirrors in tests/ and bench/ (for a folder under src/).
function(mirrors out dir)
  set(list ${dir})
  string(FIND "${dir}/" "${KSC_SRC}/src/" at)
  if(at EQUAL 0)
    string(REPLACE "${KSC_SRC}/src/" "" rel "${dir}")
    list(APPEND list ${KSC_SRC}/tests/${rel} ${KSC_SRC}/bench/${rel})
  endif()
  set(${out} ${list} PARENT_SCOPE)
endfunction()

# Modules are the libraries of src/ and tools/; a header elsewhere (a test's fixture) is read as
# part of the file that includes it.
set(module_dirs)
foreach(t ${KSC_LIBS})
  string(REGEX MATCH "^${KSC_SRC}/(src|tools)/" module "${KSC_DIR_${t}}/")
  if(module)
    list(APPEND module_dirs ${KSC_DIR_${t}})
    list(APPEND libs_in_${KSC_DIR_${t}} ${t})
  endif()
endforeach()
list(REMOVE_DUPLICATES module_dirs)

set(faults)
# check(file who allowed...): checks the includes of file, which belongs to who, against the
# module folders allowed; follows includes of files outside every module (test fixtures) as
# part of who.
function(check file who)
  set(allowed ${ARGN})
  set(pending ${file})
  set(seen)
  set(found ${faults})
  while(pending)
    list(POP_FRONT pending f)
    if(f IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${f})
    cmake_path(GET f PARENT_PATH fdir)
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]+[>\"]")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*" "\\1" name "${line}")
      string(REGEX MATCH "^[ \t]*#[ \t]*include[ \t]*\"" quoted "${line}")
      resolve(h ${f} ${name} "${quoted}")
      if(NOT h)
        continue()  # a system or library header
      endif()
      owner(o ${h})
      string(REPLACE "${KSC_SRC}/" "" rf "${f}")
      if(NOT o)
        string(FIND "${h}" "${KSC_SRC}/src/" at)
        if(at EQUAL 0)
          list(APPEND found "${rf}: \"${name}\" belongs to no module (no library is made in its folder)")
        else()
          list(APPEND pending ${h})
        endif()
        continue()
      endif()
      string(REPLACE "${KSC_SRC}/" "" ro "${o}")
      if(NOT o IN_LIST allowed)
        list(APPEND found "${rf}: \"${name}\" is a header of ${ro}, which ${who} does not declare")
      endif()
      cmake_path(GET h FILENAME hname)
      if(hname STREQUAL "internal.h" OR hname MATCHES "_internal\\.h$")
        mirrors(own ${o})
        if(NOT fdir IN_LIST own)
          list(APPEND found "${rf}: \"${name}\" is internal to ${ro}")
        endif()
      endif()
    endforeach()
  endwhile()
  set(faults ${found} PARENT_SCOPE)
endfunction()

# Every target's own sources, against its folder, its declared modules and the modules whose
# sources it builds.
foreach(t ${KSC_TARGETS})
  set(allowed ${KSC_DIR_${t}})
  foreach(d ${KSC_DEPS_${t}})
    list(APPEND allowed ${KSC_DIR_${d}})
  endforeach()
  set(files)
  foreach(s ${KSC_SOURCES_${t}})
    string(FIND "${s}" "${KSC_BIN}/" at)
    if(at EQUAL 0 OR NOT EXISTS ${s})
      continue()  # generated
    endif()
    list(APPEND files ${s})
    owner(o ${s})
    list(APPEND allowed ${o})
  endforeach()
  foreach(s ${files})
    check(${s} ${t} ${allowed})
  endforeach()
endforeach()

# Every module's headers (and grammar), against what the libraries of its folder declare.
foreach(d ${module_dirs})
  set(allowed ${d})
  foreach(t ${libs_in_${d}})
    foreach(dep ${KSC_DEPS_${t}})
      list(APPEND allowed ${KSC_DIR_${dep}})
    endforeach()
  endforeach()
  list(JOIN libs_in_${d} "/" who)
  file(GLOB_RECURSE headers ${d}/*.h ${d}/*.y)
  foreach(h ${headers})
    owner(o ${h})
    if(o STREQUAL d)  # not one of a module below
      check(${h} ${who} ${allowed})
    endif()
  endforeach()
endforeach()

if(faults)
  list(REMOVE_DUPLICATES faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes across the layering (declare the module in the target's DEPS, "
                      "or include what is declared):\n  ${text}")
endif()
list(LENGTH KSC_TARGETS n)
message(STATUS "layering: the includes of ${n} targets keep to their declarations")
