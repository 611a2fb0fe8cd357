# Tests of the INDI XML codec (framework/src/xml).
foreach(unit XmlStreamParser XmlWriter XmlValues XmlPeers)
  ostrax_add_test(NAME tst_${unit} SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_${unit}.cpp
                  ${CMAKE_CURRENT_LIST_DIR}/XmlTestSupport.h
                  LIBS ostrax_xml Qt6::Core Qt6::Test LABELS framework)
endforeach()

# libFuzzer target for the stream parser (clang only, -DOSTRAX_FUZZ=ON, in a build
# folder of its own, where everything is built instrumented, ostrax_xml included). Its
# ctest entry, label "fuzz", runs it for OSTRAX_FUZZ_SECONDS from a seed corpus of the
# real captures.
if(OSTRAX_FUZZ)
  add_executable(fuzz_xml_stream ${CMAKE_CURRENT_LIST_DIR}/fuzz_XmlStreamParser.cpp)
  target_compile_options(fuzz_xml_stream PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_xml_stream PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_xml_stream PRIVATE ostrax_xml)
  set_target_properties(fuzz_xml_stream PROPERTIES AUTOMOC OFF)
  ostrax_warnings(fuzz_xml_stream)
  set(corpus ${CMAKE_BINARY_DIR}/fuzz/xml-corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME fuzz_xml_stream
           COMMAND fuzz_xml_stream -max_total_time=${OSTRAX_FUZZ_SECONDS} -max_len=65536
                   -rss_limit_mb=2048 -timeout=10 -print_final_stats=1
                   -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz/ ${corpus}
                   ${CMAKE_SOURCE_DIR}/tests/fixtures/indi)
  set_tests_properties(fuzz_xml_stream PROPERTIES LABELS fuzz TIMEOUT 600)
endif()
