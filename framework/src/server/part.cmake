# The local server: the TCP listener, one connection per INDI client, and the C entry
# points ostrax_server_start and ostrax_server_shutdown.
target_sources(ostrax PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/AuthGuard.cpp ${CMAKE_CURRENT_LIST_DIR}/AuthGuard.h
  ${CMAKE_CURRENT_LIST_DIR}/Connection.cpp ${CMAKE_CURRENT_LIST_DIR}/Connection.h
  ${CMAKE_CURRENT_LIST_DIR}/Listener.cpp ${CMAKE_CURRENT_LIST_DIR}/Listener.h
  ${CMAKE_CURRENT_LIST_DIR}/LocalServer.cpp ${CMAKE_CURRENT_LIST_DIR}/LocalServer.h
  ${CMAKE_CURRENT_LIST_DIR}/ServerApi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WriteBudget.h
  ${CMAKE_CURRENT_LIST_DIR}/Wire.cpp ${CMAKE_CURRENT_LIST_DIR}/Wire.h)
target_include_directories(ostrax PRIVATE ${CMAKE_CURRENT_LIST_DIR})
# The same sources once more for tests that plug device sources into the bus beside a
# running server (tests/framework/server.cmake); the shared library exports none of it.
set_property(GLOBAL APPEND PROPERTY OSTRAX_SERVER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/AuthGuard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Connection.cpp ${CMAKE_CURRENT_LIST_DIR}/Listener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LocalServer.cpp ${CMAKE_CURRENT_LIST_DIR}/ServerApi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Wire.cpp)
