# Tests of the wire conversion (framework/src/wire): the peers' policies side by side.
ostrax_add_test(NAME tst_WireConversion SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_WireConversion.cpp
                ${CMAKE_CURRENT_LIST_DIR}/XmlTestSupport.h
                LIBS ostrax_wire Qt6::Core Qt6::Test LABELS framework sanitize)
# The send side the peers share: their drop policies and the writer loop.
ostrax_add_test(NAME tst_PeerWriter SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_PeerWriter.cpp
                LIBS ostrax_wire Qt6::Core Qt6::Test LABELS framework sanitize EACH_FUNCTION)
# The receiving side the peers share.
ostrax_add_test(NAME tst_PeerReader SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_PeerReader.cpp
                LIBS ostrax_wire Qt6::Core Qt6::Test LABELS framework sanitize EACH_FUNCTION)
