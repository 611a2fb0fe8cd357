# The local server's delivery of BLOB frames and number updates to a TCP client,
# beside plain loopback TCP carrying the same bytes, and through a chained indiserver.
add_executable(bench_server_throughput EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bench_server_throughput.cpp)
target_link_libraries(bench_server_throughput PRIVATE ostrax Threads::Threads)
target_include_directories(bench_server_throughput PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
set_target_properties(bench_server_throughput PROPERTIES AUTOMOC OFF)
ostrax_warnings(bench_server_throughput)
add_dependencies(benchmarks bench_server_throughput)
if(BUILD_TESTING)
  add_test(NAME bench_server_throughput COMMAND ${CMAKE_SOURCE_DIR}/tests/run_plain.sh
           $<TARGET_FILE:bench_server_throughput>)
  set_tests_properties(bench_server_throughput PROPERTIES LABELS bench TIMEOUT 300)
endif()

# Many connections at once, idle and speaking: what our local server serves and what
# that costs it, beside indiserver serving the same simulator driver.
add_executable(bench_connections EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bench_connections.cpp)
target_link_libraries(bench_connections PRIVATE ostrax Threads::Threads)
target_include_directories(bench_connections PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
set_target_properties(bench_connections PROPERTIES AUTOMOC OFF)
ostrax_warnings(bench_connections)
add_dependencies(benchmarks bench_connections)
if(BUILD_TESTING)
  add_test(NAME bench_connections COMMAND ${CMAKE_SOURCE_DIR}/tests/run_plain.sh $<TARGET_FILE:bench_connections>)
  set_tests_properties(bench_connections PROPERTIES LABELS bench TIMEOUT 1800)
endif()
