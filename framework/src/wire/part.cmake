# The conversion between wire elements and bus snapshots that the server, the driver
# host and the remote mirrors share, each passing its own policy. Built as a static
# library linked into libostrax, so its tests can reach the C++ interface.
add_library(ostrax_wire STATIC ${CMAKE_CURRENT_LIST_DIR}/Conversion.cpp ${CMAKE_CURRENT_LIST_DIR}/Conversion.h)
set_target_properties(ostrax_wire PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                                             AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
target_include_directories(ostrax_wire PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../core)
target_link_libraries(ostrax_wire PUBLIC ostrax_xml)
ostrax_warnings(ostrax_wire)
target_link_libraries(ostrax PRIVATE ostrax_wire)
