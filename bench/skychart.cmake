# The sky chart's frames at the widest and closest zoom, one recomputation and the
# longest main-thread stall while recomputing, beside uncached per-point ERFA.
if(TARGET ostrax_skychart)
  add_executable(bench_sky_chart EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bench_sky_chart.cpp)
  target_link_libraries(bench_sky_chart PRIVATE ostrax_skychart PkgConfig::ERFA)
  ostrax_warnings(bench_sky_chart)
  add_dependencies(benchmarks bench_sky_chart)
  if(BUILD_TESTING)
    add_test(NAME bench_sky_chart COMMAND ${CMAKE_SOURCE_DIR}/tests/run_plain.sh $<TARGET_FILE:bench_sky_chart>)
    set_tests_properties(bench_sky_chart PROPERTIES LABELS bench TIMEOUT 600
                         ENVIRONMENT "OSTRAX_SERVER_ADDRESS=127.0.0.1;QT_QPA_PLATFORM=offscreen")
  endif()
endif()
