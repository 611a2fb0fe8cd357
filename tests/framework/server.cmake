# Tests of the local server (framework/src/server): through the C interface with raw
# TCP clients on loopback, and linked against the package libraries instead of
# libostrax.so, so that a test can plug subprocess-like and remote-like device sources
# into the same bus.
ostrax_add_test(NAME tst_Server SOURCES tst_Server.cpp LIBS ostrax Qt6::Core Qt6::Test Threads::Threads
                LABELS framework server sanitize TIMEOUT 180)
ostrax_add_test(NAME tst_ServerSources SOURCES tst_ServerSources.cpp LIBS ostrax_server Qt6::Test
                LABELS framework server sanitize)
ostrax_add_test(NAME tst_ServerConnections SOURCES tst_ServerConnections.cpp
                LIBS ostrax_server Qt6::Core Qt6::Test LABELS framework server sanitize TIMEOUT 120
                EACH_FUNCTION)
