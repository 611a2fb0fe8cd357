# Remote servers: connections to other bus servers, mirrored onto the local bus.
set(ostrax_remote_sources
  Mirror.cpp Mirror.h
  Servers.cpp Servers.h
  Socket.cpp Socket.h
  api.cpp
)
list(TRANSFORM ostrax_remote_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
target_sources(ostrax PRIVATE ${ostrax_remote_sources})
target_include_directories(ostrax PRIVATE ${CMAKE_CURRENT_LIST_DIR})
