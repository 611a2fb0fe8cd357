# Tests of the framework core: records, log, trace, token and the in-process bus
# through the C interface (linked against libostrax.so), and the internal plug-in
# interfaces (built from the core sources, which the shared library does not export).
ostrax_add_test(NAME tst_Records SOURCES tst_Records.cpp LIBS ostrax Qt6::Test LABELS framework core sanitize)
ostrax_add_test(NAME tst_LogTrace SOURCES tst_LogTrace.cpp LIBS ostrax Qt6::Test LABELS framework core sanitize)
ostrax_add_test(NAME tst_Bus SOURCES tst_Bus.cpp CoreTestSupport.h LIBS ostrax Qt6::Test Threads::Threads
                LABELS framework core sanitize TIMEOUT 90)
ostrax_add_test(NAME tst_Delivery SOURCES tst_Delivery.cpp CoreTestSupport.h LIBS ostrax Qt6::Test Threads::Threads
                LABELS framework core sanitize TIMEOUT 180 EACH_FUNCTION)

# The core again as a static library, so a test can reach the C++ interfaces the
# other packages plug into; it links no libostrax.so, so there is one bus per test.
get_property(ostrax_core_sources GLOBAL PROPERTY OSTRAX_CORE_SOURCES)
add_library(ostrax_core_internal STATIC ${ostrax_core_sources})
target_include_directories(ostrax_core_internal PUBLIC ${CMAKE_SOURCE_DIR}/framework/include
                           ${CMAKE_SOURCE_DIR}/framework/src/core ${CMAKE_SOURCE_DIR}/framework/src/capi)
target_link_libraries(ostrax_core_internal PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
set_target_properties(ostrax_core_internal PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
ostrax_warnings(ostrax_core_internal)
ostrax_add_test(NAME tst_BusPlugins SOURCES tst_BusPlugins.cpp CoreTestSupport.h
                LIBS ostrax_core_internal Qt6::Test LABELS framework core sanitize)
