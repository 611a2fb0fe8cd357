# Sky: compiled-in star and deep-sky catalogues, ERFA astrometry for stars and sidereal
# time, libnova for the Sun, Moon and planets.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ERFA REQUIRED IMPORTED_TARGET GLOBAL erfa)
# libnova ships no pkg-config file.
find_path(LIBNOVA_INCLUDE_DIR libnova/libnova.h REQUIRED)
find_library(LIBNOVA_LIBRARY nova REQUIRED)
if(NOT TARGET ostrax_libnova)
  add_library(ostrax_libnova UNKNOWN IMPORTED GLOBAL)
  set_target_properties(ostrax_libnova PROPERTIES IMPORTED_LOCATION ${LIBNOVA_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES ${LIBNOVA_INCLUDE_DIR})
endif()

target_sources(ostrax PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/SkyTime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Catalogue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Astrometry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Planets.cpp)
# The generated tables live in framework/data beside their licence notices.
target_include_directories(ostrax PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../data)
target_link_libraries(ostrax PRIVATE PkgConfig::ERFA ostrax_libnova m)
