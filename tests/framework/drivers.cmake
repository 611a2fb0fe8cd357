# Tests of driver hosting (framework/src/drivers) and of our simulator drivers.
get_property(test_drivers GLOBAL PROPERTY OSTRAX_TEST_DRIVERS)
ostrax_add_test(NAME tst_LibraryDrivers SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_LibraryDrivers.cpp
                LIBS ostrax Qt6::Core Qt6::Test ${CMAKE_DL_LIBS} LABELS framework drivers sanitize
                ENV OSTRAX_DRIVER_PATH=${OSTRAX_TEST_DRIVER_DIRECTORY})
add_dependencies(tst_LibraryDrivers ${test_drivers})
ostrax_add_test(NAME tst_SubprocessDrivers SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_SubprocessDrivers.cpp
                LIBS ostrax Qt6::Core Qt6::Test LABELS framework drivers sanitize TIMEOUT 180)
find_package(PkgConfig REQUIRED)
pkg_check_modules(CFITSIO REQUIRED IMPORTED_TARGET cfitsio)
ostrax_add_test(NAME tst_Simulators SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_Simulators.cpp
                LIBS ostrax Qt6::Core Qt6::Test PkgConfig::CFITSIO LABELS framework drivers sanitize TIMEOUT 180)
add_dependencies(tst_Simulators ostrax_mount_simulator ostrax_camera_simulator ostrax_agent_guider_simulator)
add_dependencies(tst_LibraryDrivers ostrax_mount_simulator)
