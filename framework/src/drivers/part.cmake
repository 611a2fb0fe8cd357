# Driver hosting: executables as subprocesses speaking INDI XML on three pipes, and
# shared-library drivers loaded with dlopen.
set(ostrax_drivers_sources
  DriverProcess.cpp DriverProcess.h
  DriverSearchPath.cpp DriverSearchPath.h
  DriversApi.cpp
  ElfCheck.cpp ElfCheck.h
  LibraryDrivers.cpp LibraryDrivers.h
  Spawn.cpp Spawn.h
  SubprocessTable.cpp SubprocessTable.h
)
list(TRANSFORM ostrax_drivers_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
target_sources(ostrax PRIVATE ${ostrax_drivers_sources})
target_include_directories(ostrax PRIVATE ${CMAKE_CURRENT_LIST_DIR})
