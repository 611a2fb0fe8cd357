# Tests of the local server (framework/src/server) through the C interface, with raw
# TCP clients on loopback.
ostrax_add_test(NAME tst_Server SOURCES tst_Server.cpp LIBS ostrax Qt6::Core Qt6::Test Threads::Threads
                LABELS framework server TIMEOUT 180)
