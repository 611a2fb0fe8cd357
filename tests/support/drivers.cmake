# Library drivers for the tests of the driver loader, in their own folder (tests put
# it in OSTRAX_DRIVER_PATH), never installed. Each variant breaks one rule.
set(OSTRAX_TEST_DRIVER_DIRECTORY ${CMAKE_BINARY_DIR}/tests/drivers CACHE INTERNAL "")

function(ostrax_test_driver name)
  cmake_parse_arguments(D "" "" "DEFINITIONS" ${ARGN})
  add_library(${name} MODULE ${CMAKE_CURRENT_LIST_DIR}/TestDriver.cpp)
  target_link_libraries(${name} PRIVATE ostrax)
  target_compile_definitions(${name} PRIVATE TEST_DRIVER_NAME="${name}" TEST_DRIVER_DEVICE="${name}" ${D_DEFINITIONS})
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${OSTRAX_TEST_DRIVER_DIRECTORY}
                        CXX_VISIBILITY_PRESET hidden AUTOMOC OFF AUTOUIC OFF AUTORCC OFF
                        BUILD_RPATH "${CMAKE_BINARY_DIR}/lib")
  ostrax_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY OSTRAX_TEST_DRIVERS ${name})
endfunction()

ostrax_test_driver(ostrax_test_driver)
ostrax_test_driver(ostrax_test_failing_driver DEFINITIONS TEST_DRIVER_FAIL_LOAD)
ostrax_test_driver(ostrax_test_abi_driver DEFINITIONS TEST_DRIVER_ABI=99)
ostrax_test_driver(ostrax_test_old_bus_driver DEFINITIONS TEST_DRIVER_BUS_VERSION=0x107)
ostrax_test_driver(ostrax_test_misnamed_driver DEFINITIONS TEST_DRIVER_DESCRIPTOR_NAME="ostrax_test_driver")
ostrax_test_driver(ostrax_test_nosymbol_driver DEFINITIONS TEST_DRIVER_NO_SYMBOL)

# A copy of the plain driver that claims another processor: the loader must refuse
# it before dlopen.
add_executable(patch_elf_machine ${CMAKE_CURRENT_LIST_DIR}/PatchElfMachine.cpp)
set_target_properties(patch_elf_machine PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
set(foreign ${OSTRAX_TEST_DRIVER_DIRECTORY}/ostrax_test_foreign_driver.so)
add_custom_command(OUTPUT ${foreign}
                   COMMAND patch_elf_machine $<TARGET_FILE:ostrax_test_driver> ${foreign}
                   DEPENDS ostrax_test_driver patch_elf_machine VERBATIM)
add_custom_target(ostrax_test_foreign_driver ALL DEPENDS ${foreign})
set_property(GLOBAL APPEND PROPERTY OSTRAX_TEST_DRIVERS ostrax_test_foreign_driver)

# The test scripting agent as a library driver named like the local agent's driver.
add_library(ostrax_agent_scripting MODULE ${CMAKE_CURRENT_LIST_DIR}/TestAgentDriver.cpp)
target_link_libraries(ostrax_agent_scripting PRIVATE ostrax)
set_target_properties(ostrax_agent_scripting PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${OSTRAX_TEST_DRIVER_DIRECTORY}
                      CXX_VISIBILITY_PRESET hidden AUTOMOC OFF AUTOUIC OFF AUTORCC OFF
                      BUILD_RPATH "${CMAKE_BINARY_DIR}/lib")
ostrax_warnings(ostrax_agent_scripting)
