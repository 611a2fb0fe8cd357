# Tests of the local server (framework/src/server): through the C interface with raw
# TCP clients on loopback, and built from the sources beside the core's own, so that a
# test can plug subprocess-like and remote-like device sources into the same bus.
ostrax_add_test(NAME tst_Server SOURCES tst_Server.cpp LIBS ostrax Qt6::Core Qt6::Test Threads::Threads
                LABELS framework server sanitize TIMEOUT 180)

get_property(ostrax_server_sources GLOBAL PROPERTY OSTRAX_SERVER_SOURCES)
if(TARGET ostrax_core_internal AND ostrax_server_sources)
  add_library(ostrax_server_internal STATIC ${ostrax_server_sources})
  target_include_directories(ostrax_server_internal PUBLIC ${CMAKE_SOURCE_DIR}/framework/src/server)
  target_link_libraries(ostrax_server_internal PUBLIC ostrax_core_internal ostrax_wire ostrax_xml)
  set_target_properties(ostrax_server_internal PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
  ostrax_warnings(ostrax_server_internal)
  ostrax_add_test(NAME tst_ServerSources SOURCES tst_ServerSources.cpp LIBS ostrax_server_internal Qt6::Test
                  LABELS framework server sanitize)
  ostrax_add_test(NAME tst_ServerConnections SOURCES tst_ServerConnections.cpp
                  LIBS ostrax_server_internal Qt6::Core Qt6::Test LABELS framework server sanitize TIMEOUT 120
                  EACH_FUNCTION)
endif()
