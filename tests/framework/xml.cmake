# Tests of the INDI XML codec (framework/src/xml).
foreach(unit XmlStreamParser XmlWriter XmlValues)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tst_${unit}.cpp)
    ostrax_add_test(NAME tst_${unit} SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_${unit}.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/XmlTestSupport.h
                    LIBS ostrax_xml Qt6::Core Qt6::Test LABELS framework)
  endif()
endforeach()
