# Tests of the INDI XML codec (framework/src/xml).
foreach(unit XmlStreamParser XmlWriter XmlValues XmlPeers)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tst_${unit}.cpp)
    ostrax_add_test(NAME tst_${unit} SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_${unit}.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/XmlTestSupport.h
                    LIBS ostrax_xml Qt6::Core Qt6::Test LABELS framework)
  endif()
endforeach()

# libFuzzer target for the stream parser (clang only, -DOSTRAX_FUZZ=ON, usually in a
# build folder of its own). Its ctest entry, label "fuzz", runs it for
# OSTRAX_FUZZ_SECONDS from a seed corpus of the real captures.
if(OSTRAX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "OSTRAX_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  set(OSTRAX_FUZZ_SECONDS 45 CACHE STRING "Seconds of each fuzzing run in the test suite")
  find_package(EXPAT REQUIRED)
  get_target_property(xml_sources ostrax_xml SOURCES)
  add_executable(fuzz_xml_stream ${CMAKE_CURRENT_LIST_DIR}/fuzz_XmlStreamParser.cpp ${xml_sources})
  target_include_directories(fuzz_xml_stream PRIVATE ${CMAKE_SOURCE_DIR}/framework/src/xml
                                                     ${CMAKE_SOURCE_DIR}/framework/include)
  target_compile_options(fuzz_xml_stream PRIVATE -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(fuzz_xml_stream PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_xml_stream PRIVATE EXPAT::EXPAT)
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
