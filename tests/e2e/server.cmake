# The local server against real INDI clients (indi_getprop, indi_setprop, indi_eval)
# and an indiserver chained to it.
ostrax_add_test(NAME tst_ServerPeers SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_ServerPeers.cpp
                LIBS ostrax Qt6::Core Qt6::Test Threads::Threads LABELS e2e server TIMEOUT 240)
