# Remote-server mirrors against real peers: an indiserver with the telescope and CCD
# simulators, and another instance of our own bus (ostrax_test_server).
ostrax_add_test(NAME tst_RemoteIndi SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_RemoteIndi.cpp
                LIBS ostrax Qt6::Test LABELS e2e remote TIMEOUT 120
                EACH_FUNCTION)

# Our bus serving one echoing in-process device on a free port; prints "PORT <n>".
add_executable(ostrax_test_server ${CMAKE_CURRENT_LIST_DIR}/ostrax_test_server.cpp)
target_link_libraries(ostrax_test_server PRIVATE ostrax Threads::Threads)
set_target_properties(ostrax_test_server PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
ostrax_warnings(ostrax_test_server)

ostrax_add_test(NAME tst_RemoteOwn SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_RemoteOwn.cpp
                LIBS ostrax Qt6::Test LABELS e2e remote TIMEOUT 120
                EACH_FUNCTION)
add_dependencies(tst_RemoteOwn ostrax_test_server)
