# 20 frames of 6000 x 4000 arriving while a BLOB preview shows them, beside the bare model:
# the longest main-thread stall.
if(TARGET ostrax_widgets)
  add_executable(bench_blob_preview EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bench_blob_preview.cpp)
  target_link_libraries(bench_blob_preview PRIVATE ostrax_widgets)
  target_include_directories(bench_blob_preview PRIVATE ${CMAKE_SOURCE_DIR}/tests/support
                             ${CMAKE_SOURCE_DIR}/tests/widgets)
  ostrax_warnings(bench_blob_preview)
  add_dependencies(benchmarks bench_blob_preview)
  if(BUILD_TESTING)
    add_test(NAME bench_blob_preview COMMAND ${CMAKE_SOURCE_DIR}/tests/run_plain.sh $<TARGET_FILE:bench_blob_preview>)
    set_tests_properties(bench_blob_preview PROPERTIES LABELS bench TIMEOUT 1200
                         ENVIRONMENT "OSTRAX_SERVER_ADDRESS=127.0.0.1;QT_QPA_PLATFORM=offscreen")
  endif()
endif()
