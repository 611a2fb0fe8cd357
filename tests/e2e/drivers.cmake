# Executable and library drivers against the real INDI simulators.
ostrax_add_test(NAME tst_DriverPeers SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_DriverPeers.cpp
                LIBS ostrax Qt6::Core Qt6::Test LABELS e2e TIMEOUT 120
                EACH_FUNCTION)

# Drivers behind the local server.
get_property(test_drivers GLOBAL PROPERTY OSTRAX_TEST_DRIVERS)
ostrax_add_test(NAME tst_DriverServerPeers SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_DriverServerPeers.cpp
                LIBS ostrax Qt6::Core Qt6::Test Threads::Threads LABELS e2e TIMEOUT 120
                ENV OSTRAX_DRIVER_PATH=${OSTRAX_TEST_DRIVER_DIRECTORY})
add_dependencies(tst_DriverServerPeers ${test_drivers} ostrax_mount_simulator)
