# Tests of the framework core: records, log, trace, token and the in-process bus
# through the C interface (linked against libostrax.so), and the internal plug-in
# interfaces (linked against the core's package libraries, as the shared library
# exports none of them).
ostrax_add_test(NAME tst_Records SOURCES tst_Records.cpp LIBS ostrax Qt6::Test LABELS framework core sanitize)
ostrax_add_test(NAME tst_LogTrace SOURCES tst_LogTrace.cpp LIBS ostrax Qt6::Test LABELS framework core sanitize)
ostrax_add_test(NAME tst_Bus SOURCES tst_Bus.cpp LIBS ostrax Qt6::Test Threads::Threads
                LABELS framework core sanitize TIMEOUT 90)
ostrax_add_test(NAME tst_Delivery SOURCES tst_Delivery.cpp LIBS ostrax Qt6::Test Threads::Threads
                LABELS framework core sanitize TIMEOUT 180 EACH_FUNCTION)

# The core and its C entry points as static libraries, so a test can reach the C++
# interfaces the other packages plug into; it links no libostrax.so, so there is one
# bus per test.
ostrax_add_test(NAME tst_BusPlugins SOURCES tst_BusPlugins.cpp
                LIBS ostrax_capi Qt6::Test LABELS framework core sanitize)
