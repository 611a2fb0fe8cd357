# Tests of remote-server mirrors (framework/src/remote) against a scripted INDI peer.
ostrax_add_test(NAME tst_Remote SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_Remote.cpp
                LIBS ostrax ostrax_xml Qt6::Test Threads::Threads LABELS framework remote sanitize TIMEOUT 90
                EACH_FUNCTION)
