# Helpers shared by every folder: warning flags for our own code and test registration.

# Warnings on for our own targets; third-party headers come in as SYSTEM includes.
function(ostrax_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(OSTRAX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# ostrax_add_test(NAME <name> SOURCES <files...> LIBS <targets...> LABELS <labels...>
#                 [ENV <VAR=value...>] [TIMEOUT <s>] [ISOLATED]
#                 [EACH_FUNCTION | FUNCTIONS <fn...> ONLY])
# One QtTest executable per unit. ISOLATED runs it inside tests/test_env.sh (a private
# network namespace with D-Bus, avahi-daemon, PulseAudio, Xvfb and indiserver), which
# needs root; the test then carries the label "isolated". EACH_FUNCTION registers one
# ctest entry per test function, each in its own process, for tests that need a fresh
# framework (its singletons live as long as the process); the functions are read from
# the executable after it is linked (cmake/ListTestFunctions.cmake), so none can be
# left out. FUNCTIONS ... ONLY registers just the named functions (a sanitizer copy
# running a chosen few) and stops the build when the executable lacks one of them; a
# hand-written list of every function is refused, since it would let a new one go
# unrun.
function(ostrax_add_test)
  cmake_parse_arguments(T "ISOLATED;EACH_FUNCTION;ONLY" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV;FUNCTIONS" ${ARGN})
  if(T_FUNCTIONS AND NOT T_ONLY)
    message(FATAL_ERROR "${T_NAME}: FUNCTIONS without ONLY; use EACH_FUNCTION to run every function")
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS})
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(${T_NAME} PRIVATE
      OSTRAX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" OSTRAX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  ostrax_warnings(${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Tests labelled "sanitize" also run in the sanitizer pass of tools/test.sh, which
  # builds only the target sanitize_tests.
  if("sanitize" IN_LIST T_LABELS)
    if(NOT TARGET sanitize_tests)
      add_custom_target(sanitize_tests)
    endif()
    add_dependencies(sanitize_tests ${T_NAME})
  endif()
  set(labels ${T_LABELS})
  set(env QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 OSTRAX_SERVER_ADDRESS=127.0.0.1
          ${T_ENV})
  if(OSTRAX_SANITIZE STREQUAL "thread")
    list(APPEND env TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp)
  endif()
  if(T_ISOLATED)
    list(APPEND labels isolated)
    set(prefix ${CMAKE_SOURCE_DIR}/tests/run_isolated.sh)
  else()
    set(prefix ${CMAKE_SOURCE_DIR}/tests/run_plain.sh)
  endif()
  if(T_EACH_FUNCTION OR T_FUNCTIONS)
    ostrax_register_each_function()
  else()
    add_test(NAME ${T_NAME} COMMAND ${prefix} $<TARGET_FILE:${T_NAME}>)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77
                         ENVIRONMENT "${env}")
  endif()
endfunction()

# One ctest entry per test function of T_NAME, read from the linked executable. ctest
# includes a small file that includes the generated list once it exists; before the
# executable is built, ctest shows a placeholder that fails and says so.
macro(ostrax_register_each_function)
  set(settings ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_functions_settings.cmake)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_functions.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_functions_include.cmake)
  set(only FALSE)
  if(T_ONLY)
    set(only TRUE)
  endif()
  file(WRITE ${settings}
       "set(NAME [=[${T_NAME}]=])\nset(PREFIX [=[${prefix}]=])\nset(LABELS [=[${labels}]=])\n"
       "set(TIMEOUT ${T_TIMEOUT})\nset(ENVIRONMENT [=[${env}]=])\nset(LISTED [=[${T_FUNCTIONS}]=])\n"
       "set(ONLY ${only})\n")
  file(WRITE ${include_file}
       "if(EXISTS [=[${generated}]=])\n  include([=[${generated}]=])\nelse()\n"
       "  add_test([=[${T_NAME}.NOT_BUILT]=] [=[${T_NAME}]=] NOT_BUILT)\nendif()\n")
  add_custom_command(TARGET ${T_NAME} POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -D BINARY=$<TARGET_FILE:${T_NAME}> -D SETTINGS=${settings}
                             -D OUTPUT=${generated} -P ${CMAKE_SOURCE_DIR}/cmake/ListTestFunctions.cmake
                     BYPRODUCTS ${generated} VERBATIM)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endmacro()
