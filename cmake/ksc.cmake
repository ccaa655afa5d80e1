# Helpers shared by every module's CMakeLists.txt.

# Adds each listed subfolder that has a CMakeLists.txt of its own.
function(ksc_add_subdirs)
  foreach(d ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()

# ksc_library(NAME <target> SOURCES ... DEPS ...)
# A static library of one module; includes are written from src/ ("platform/log/log.h").
function(ksc_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
endfunction()

# ksc_test(NAME <name> SOURCES ... DEPS ... [LABEL unit|e2e|browser])
# One GoogleTest executable, one CTest entry. Unit tests are also run under the sanitizers.
function(ksc_test)
  cmake_parse_arguments(A "" "NAME;LABEL" "SOURCES;DEPS" ${ARGN})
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
  set_tests_properties(${A_NAME} PROPERTIES LABELS ${A_LABEL}
    ENVIRONMENT "KSC_BUILD_DIR=${CMAKE_BINARY_DIR};KSC_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
