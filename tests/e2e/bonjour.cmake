# Bonjour on a real avahi-daemon inside the isolated test environment: the local
# server's announcement, and an indiserver with simulators found, connected, lost and
# reconnected, and let go; one announced before it listens, connected once it does.
ostrax_add_test(NAME tst_Bonjour SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_Bonjour.cpp
                LIBS ostrax_bus Qt6::Test LABELS e2e bus ISOLATED TIMEOUT 120
                EACH_FUNCTION)
