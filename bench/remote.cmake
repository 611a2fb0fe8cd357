# Frames from a remote server through a mirror to an in-process client, beside a plain
# parsing reader of the same loopback stream.
add_executable(bench_remote_blobs EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bench_remote_blobs.cpp)
target_link_libraries(bench_remote_blobs PRIVATE ostrax ostrax_xml Threads::Threads)
set_target_properties(bench_remote_blobs PROPERTIES AUTOMOC OFF)
ostrax_warnings(bench_remote_blobs)
add_dependencies(benchmarks bench_remote_blobs)
if(BUILD_TESTING)
  add_test(NAME bench_remote_blobs COMMAND bench_remote_blobs)
  set_tests_properties(bench_remote_blobs PROPERTIES LABELS bench TIMEOUT 300)
endif()
