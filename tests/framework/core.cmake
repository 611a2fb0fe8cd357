# Tests of the framework core: records, log, trace, token and the in-process bus
# through the C interface (linked against libostrax.so), and the internal plug-in
# interfaces (built from the core sources, which the shared library does not export).
ostrax_add_test(NAME tst_Records SOURCES tst_Records.cpp LIBS ostrax Qt6::Test LABELS framework core)
ostrax_add_test(NAME tst_LogTrace SOURCES tst_LogTrace.cpp LIBS ostrax Qt6::Test LABELS framework core)
ostrax_add_test(NAME tst_Bus SOURCES tst_Bus.cpp CoreTestSupport.h LIBS ostrax Qt6::Test Threads::Threads
                LABELS framework core TIMEOUT 90)
