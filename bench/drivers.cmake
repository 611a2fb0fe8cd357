# Driver traffic relayed to a TCP client: indiserver beside our framework hosting the
# same driver as a subprocess behind its local server. Needs the local server.
if(EXISTS ${CMAKE_SOURCE_DIR}/framework/src/server/part.cmake)
  add_executable(relay_driver EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/relay_driver.cpp)
  add_executable(bench_driver_relay EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bench_driver_relay.cpp)
  target_link_libraries(bench_driver_relay PRIVATE ostrax Threads::Threads)
  target_include_directories(bench_driver_relay PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  set_target_properties(relay_driver bench_driver_relay PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
  ostrax_warnings(relay_driver)
  ostrax_warnings(bench_driver_relay)
  add_dependencies(bench_driver_relay relay_driver)
  add_dependencies(benchmarks bench_driver_relay)
  if(BUILD_TESTING)
    add_test(NAME bench_driver_relay COMMAND ${CMAKE_SOURCE_DIR}/tests/run_plain.sh $<TARGET_FILE:bench_driver_relay>)
    set_tests_properties(bench_driver_relay PROPERTIES LABELS bench TIMEOUT 1200
                         ENVIRONMENT "OSTRAX_SERVER_ADDRESS=127.0.0.1")
  endif()
endif()
