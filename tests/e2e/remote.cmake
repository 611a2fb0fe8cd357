# Remote-server mirrors against a real indiserver with the telescope and CCD simulators.
ostrax_add_test(NAME tst_RemoteIndi SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_RemoteIndi.cpp
                LIBS ostrax Qt6::Test LABELS e2e remote TIMEOUT 120
                FUNCTIONS mirrorsIndiServer followsIndiServerRestarts)
