# Driver traffic relayed to a TCP client: indiserver beside our framework hosting the
# same driver as a subprocess behind its local server, and beside the application
# (the bus model attached, its main thread busy) doing the same.
add_executable(relay_driver EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/relay_driver.cpp)
add_executable(bench_driver_relay EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bench_driver_relay.cpp)
target_link_libraries(bench_driver_relay PRIVATE ostrax Threads::Threads)
target_include_directories(bench_driver_relay PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
set_target_properties(relay_driver bench_driver_relay PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
ostrax_warnings(relay_driver)
ostrax_warnings(bench_driver_relay)
add_dependencies(bench_driver_relay relay_driver)
add_dependencies(benchmarks bench_driver_relay)
add_executable(relay_app_host EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/relay_app_host.cpp)
target_link_libraries(relay_app_host PRIVATE ostrax_bus Qt6::Widgets)
ostrax_warnings(relay_app_host)
add_dependencies(bench_driver_relay relay_app_host)
# The flood: a driver writing ten times what the application's main thread takes.
add_executable(bench_delivery_flood EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bench_delivery_flood.cpp)
target_link_libraries(bench_delivery_flood PRIVATE ostrax_bus Qt6::Widgets)
target_include_directories(bench_delivery_flood PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
ostrax_warnings(bench_delivery_flood)
add_dependencies(bench_delivery_flood relay_driver)
add_dependencies(benchmarks bench_delivery_flood)
if(BUILD_TESTING)
  add_test(NAME bench_driver_relay COMMAND ${CMAKE_SOURCE_DIR}/tests/run_plain.sh $<TARGET_FILE:bench_driver_relay>)
  set_tests_properties(bench_driver_relay PROPERTIES LABELS bench TIMEOUT 1800
                       ENVIRONMENT "OSTRAX_SERVER_ADDRESS=127.0.0.1")
  add_test(NAME bench_delivery_flood COMMAND ${CMAKE_SOURCE_DIR}/tests/run_plain.sh
           $<TARGET_FILE:bench_delivery_flood>)
  set_tests_properties(bench_delivery_flood PROPERTIES LABELS bench TIMEOUT 900)
endif()
