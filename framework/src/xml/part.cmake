# INDI XML codec: stream parser, writer, base64 and the wire text of values. Built as
# a static library linked into libostrax, so unit tests and the fuzzer can use the
# codec's C++ interface, which the shared library does not export.
find_package(EXPAT REQUIRED)
set(OSTRAX_XML_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Base64.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DeclarationFilter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/StreamParser.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Values.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Writer.cpp)
add_library(ostrax_xml STATIC ${OSTRAX_XML_SOURCES})
set_target_properties(ostrax_xml PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                                            AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
target_include_directories(ostrax_xml PUBLIC ${CMAKE_CURRENT_LIST_DIR}
                                             ${CMAKE_CURRENT_LIST_DIR}/../../include)
target_link_libraries(ostrax_xml PUBLIC EXPAT::EXPAT)
ostrax_warnings(ostrax_xml)
target_link_libraries(ostrax PRIVATE ostrax_xml)
