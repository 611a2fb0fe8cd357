# The core of libostrax: records, log, trace, token, and the in-process bus with the
# plug-in interfaces (DeviceSource.h, ClientSink.h, Bus.h) the other packages use.
set(ostrax_core_sources
  Bus.cpp Bus.h
  ClientSink.h
  DeviceSource.h
  Event.h
  InProcessClient.cpp InProcessClient.h
  LiveFields.h
  Lifecycle.cpp Lifecycle.h
  Locking.cpp Locking.h
  Log.cpp Log.h
  Records.cpp Records.h
  SerialExecutor.cpp SerialExecutor.h
  Snapshot.cpp Snapshot.h
  Subscriber.cpp Subscriber.h
  Text.cpp Text.h
  ThreadRules.h
  Threads.cpp Threads.h
  Timers.cpp Timers.h
  Token.cpp Token.h
  Trace.cpp Trace.h
  ViewRecord.cpp ViewRecord.h
)
list(TRANSFORM ostrax_core_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
target_sources(ostrax PRIVATE ${ostrax_core_sources})
target_include_directories(ostrax PRIVATE ${CMAKE_CURRENT_LIST_DIR})
# The same sources once more, for tests of the internal C++ interfaces, which the
# shared library does not export (tests/framework/core.cmake).
set_property(GLOBAL APPEND PROPERTY OSTRAX_CORE_SOURCES ${ostrax_core_sources})
