# Helpers shared by every module's CMakeLists.txt.

# Adds each listed subfolder. A listed folder without its CMakeLists.txt stops the configure:
# skipping it would drop the module and its tests from the build without a word.
function(ksc_add_subdirs)
  foreach(d ${ARGN})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/CMakeLists.txt)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${d}/CMakeLists.txt is missing: "
                          "restore it, or take ${d} off the list in ${CMAKE_CURRENT_LIST_FILE}")
    endif()
    add_subdirectory(${d})
  endforeach()
endfunction()

# ksc_check_all_added(IN <folder>... [EXCEPT <folder>...])
# Called last: stops the configure when a folder below those IN has a CMakeLists.txt that no
# list added (left off its parent's list, a module drops out without a word). The folders
# EXCEPT, and those below them, are left out of the check.
function(ksc_check_all_added)
  cmake_parse_arguments(A "" "" "IN;EXCEPT" ${ARGN})
  set(added)
  set(pending ${CMAKE_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending d)
    get_property(subs DIRECTORY ${d} PROPERTY SUBDIRECTORIES)
    list(APPEND added ${subs})
    list(APPEND pending ${subs})
  endwhile()
  set(left)
  foreach(top ${A_IN})
    file(GLOB_RECURSE found ${CMAKE_SOURCE_DIR}/${top}/CMakeLists.txt)
    foreach(f ${found})
      cmake_path(GET f PARENT_PATH d)
      set(skip OFF)
      foreach(e ${A_EXCEPT})
        string(FIND "${d}/" "${CMAKE_SOURCE_DIR}/${e}/" at)
        if(at EQUAL 0)
          set(skip ON)
        endif()
      endforeach()
      if(NOT skip AND NOT d IN_LIST added)
        list(APPEND left ${f})
      endif()
    endforeach()
  endforeach()
  if(left)
    list(JOIN left "\n  " text)
    message(FATAL_ERROR "No list adds these folders; put each on its parent's ksc_add_subdirs list:\n  ${text}")
  endif()
endfunction()

# ksc_library(NAME <target> SOURCES ... DEPS ...)
# A static library of one module; includes are written from src/ ("platform/log/log.h").
function(ksc_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
endfunction()

# Every test's time-out, in seconds, by its label: a test that waits forever fails instead of
# stalling CI. In the plain build today a unit test takes under 4 s, an e2e test under 10 s, a
# browser test under 40 s and a load test about 75 s (60 s of load); the bounds leave room for
# CI, which runs them side by side and under the sanitizers, many times slower.
set(KSC_TIMEOUT_unit 120)
set(KSC_TIMEOUT_e2e 300)
set(KSC_TIMEOUT_browser 600)
set(KSC_TIMEOUT_load 300)

# ksc_label_tests(LABEL <label> TESTS <test>...)
# Gives each test the label and the label's time-out; for tests that ksc_test does not make.
function(ksc_label_tests)
  cmake_parse_arguments(A "" "LABEL" "TESTS" ${ARGN})
  if(NOT DEFINED KSC_TIMEOUT_${A_LABEL})
    message(FATAL_ERROR "No time-out for the label \"${A_LABEL}\" of ${A_TESTS}: add KSC_TIMEOUT_${A_LABEL} in cmake/ksc.cmake")
  endif()
  set_tests_properties(${A_TESTS} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${KSC_TIMEOUT_${A_LABEL}})
endfunction()

# ksc_test(NAME <name> SOURCES ... DEPS ... [LABEL unit|e2e|load] [THREADS])
# One GoogleTest executable, one CTest entry. Unit tests are also run under the sanitizers.
# THREADS marks a test that starts threads: it gets the label "threads" and joins the target
# threads_tests, which scripts/tsan builds and runs under ThreadSanitizer.
function(ksc_test)
  cmake_parse_arguments(A "THREADS" "NAME;LABEL" "SOURCES;DEPS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(KSC_UNIT_ONLY AND NOT A_LABEL STREQUAL "unit")
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${A_NAME} COMMAND ${A_NAME})
  ksc_label_tests(LABEL ${A_LABEL} TESTS ${A_NAME})
  set_tests_properties(${A_NAME} PROPERTIES
    ENVIRONMENT "KSC_BUILD_DIR=${CMAKE_BINARY_DIR};KSC_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(A_THREADS)
    set_property(TEST ${A_NAME} APPEND PROPERTY LABELS threads)
    add_dependencies(threads_tests ${A_NAME})
  endif()
endfunction()
