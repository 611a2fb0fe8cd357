# Tests of the wire conversion (framework/src/wire): the peers' policies side by side.
ostrax_add_test(NAME tst_WireConversion SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_WireConversion.cpp
                ${CMAKE_CURRENT_LIST_DIR}/XmlTestSupport.h
                LIBS ostrax_wire Qt6::Core Qt6::Test LABELS framework sanitize)
