# cmake -D BINARY=<test executable> -D SETTINGS=<file> -D OUTPUT=<file> -P ListTestFunctions.cmake
# Runs after a test executable is linked: asks it for its test functions (QtTest's
# -functions) and writes the ctest lines that run each one in a process of its own.
# Deriving the list from the binary means a new test function always runs; a name the
# CMake file lists but the binary lacks (renamed, misspelt) stops the build.
# SETTINGS defines NAME, PREFIX, LABELS, TIMEOUT, ENVIRONMENT, LISTED and ONLY.
cmake_minimum_required(VERSION 3.25)
include(${SETTINGS})

execute_process(COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ${ENVIRONMENT}
                        ${BINARY} -functions
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NAME}: '-functions' failed (${result}):\n${listing}${errors}")
endif()

string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*\\(\\)" found "${listing}")
set(functions)
foreach(entry IN LISTS found)
  string(REPLACE "()" "" entry "${entry}")
  list(APPEND functions ${entry})
endforeach()
if(NOT functions)
  message(FATAL_ERROR "${NAME}: the executable lists no test functions")
endif()

foreach(fn IN LISTS LISTED)
  if(NOT fn IN_LIST functions)
    message(FATAL_ERROR "${NAME}: no test function '${fn}' (it has: ${functions})")
  endif()
endforeach()
if(ONLY)
  set(functions ${LISTED})
endif()

set(lines "")
foreach(fn IN LISTS functions)
  string(APPEND lines "add_test([=[${NAME}.${fn}]=] [=[${PREFIX}]=] [=[${BINARY}]=] [=[${fn}]=])\n"
                      "set_tests_properties([=[${NAME}.${fn}]=] PROPERTIES LABELS [=[${LABELS}]=] "
                      "TIMEOUT ${TIMEOUT} SKIP_RETURN_CODE 77 ENVIRONMENT [=[${ENVIRONMENT}]=])\n")
endforeach()
# Written only when it changes, so ctest sees a stable file between builds.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} previous)
endif()
if(NOT "${previous}" STREQUAL "${lines}")
  file(WRITE ${OUTPUT} "${lines}")
endif()
