# Executable and library drivers against the real INDI simulators.
ostrax_add_test(NAME tst_DriverPeers SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_DriverPeers.cpp
                LIBS ostrax Qt6::Core Qt6::Test LABELS e2e TIMEOUT 120
                FUNCTIONS runsTelescopeSimulator runsCcdSimulatorWithBlobs)
