# The bus client end to end against indiserver with the simulators, through the
# framework's remote-server connections.
ostrax_add_test(NAME tst_BusClientIndi SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_BusClientIndi.cpp
                LIBS ostrax_bus Qt6::Test LABELS e2e bus TIMEOUT 180)
