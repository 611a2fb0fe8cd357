# Sky: catalogues and astrometry. The test builds its own reference pipelines from ERFA
# and libnova, so it links them directly.
ostrax_add_test(NAME tst_Sky SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_Sky.cpp
                LIBS ostrax Qt6::Test PkgConfig::ERFA ostrax_libnova LABELS framework)
