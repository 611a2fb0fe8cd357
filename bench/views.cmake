# 1,000 properties defined at once with the control panel and the dashboard showing them, then
# 1,000 updates/s on the 100 pinned ones,
# beside the bare model: main-thread time and longest stall, main-thread share.
if(TARGET ostrax_app)
  add_executable(bench_views_1000 EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bench_views_1000.cpp)
  target_link_libraries(bench_views_1000 PRIVATE ostrax_app)
  target_include_directories(bench_views_1000 PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  ostrax_warnings(bench_views_1000)
  add_dependencies(benchmarks bench_views_1000)
  if(BUILD_TESTING)
    add_test(NAME bench_views_1000 COMMAND ${CMAKE_SOURCE_DIR}/tests/run_plain.sh $<TARGET_FILE:bench_views_1000>)
    set_tests_properties(bench_views_1000 PROPERTIES LABELS bench TIMEOUT 1200
                         ENVIRONMENT "OSTRAX_SERVER_ADDRESS=127.0.0.1;QT_QPA_PLATFORM=offscreen")
  endif()
endif()

# 1,000 properties defined and updated with the control panel's outline open on them,
# beside the bare model: how long until all are shown, the longest stall, no reset.
if(TARGET ostrax_app)
  add_executable(bench_outline_1000 EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bench_outline_1000.cpp)
  target_link_libraries(bench_outline_1000 PRIVATE ostrax_app)
  target_include_directories(bench_outline_1000 PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  ostrax_warnings(bench_outline_1000)
  add_dependencies(benchmarks bench_outline_1000)
  if(BUILD_TESTING)
    add_test(NAME bench_outline_1000 COMMAND ${CMAKE_SOURCE_DIR}/tests/run_plain.sh $<TARGET_FILE:bench_outline_1000>)
    set_tests_properties(bench_outline_1000 PROPERTIES LABELS bench TIMEOUT 1200
                         ENVIRONMENT "OSTRAX_SERVER_ADDRESS=127.0.0.1;QT_QPA_PLATFORM=offscreen")
  endif()
endif()
