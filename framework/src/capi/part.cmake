# The C entry points of libostrax: check arguments, catch everything, forward to core.
set(ostrax_capi_sources
  Guarded.h
  bus.cpp
  globals.cpp
  log.cpp
  records.cpp
  start.cpp
)
list(TRANSFORM ostrax_capi_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
target_sources(ostrax PRIVATE ${ostrax_capi_sources})
target_include_directories(ostrax PRIVATE ${CMAKE_CURRENT_LIST_DIR})
# These depend on the core alone; the internal-interface tests build them with it.
# Entry points of other packages (server, drivers, remote, sky) go in a separate
# target_sources() call, or in their own folders, and not into this list.
set_property(GLOBAL APPEND PROPERTY OSTRAX_CORE_SOURCES ${ostrax_capi_sources})
