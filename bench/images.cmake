# Image display: bench/run_image_bench.sh sets the pipeline's stages beside numpy/astropy,
# siril-cli and memcpy, all measured in the same run.
find_package(ZLIB REQUIRED)
add_executable(bench_ImagePipeline EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bench_ImagePipeline.cpp)
target_link_libraries(bench_ImagePipeline PRIVATE ostrax_images PkgConfig::CFITSIO ZLIB::ZLIB Qt6::Core)
target_include_directories(bench_ImagePipeline PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
ostrax_warnings(bench_ImagePipeline)
add_dependencies(benchmarks bench_ImagePipeline)
add_test(NAME bench_ImagePipeline
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_image_bench.sh $<TARGET_FILE:bench_ImagePipeline>)
set_tests_properties(bench_ImagePipeline PROPERTIES LABELS bench TIMEOUT 1800)

# What a gzip bomb BLOB costs (resident memory and time); run by hand:
# bench_image_bombs fits|zeros [gigabytes].
add_executable(bench_image_bombs EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bench_image_bombs.cpp)
target_link_libraries(bench_image_bombs PRIVATE ostrax_images ZLIB::ZLIB Qt6::Core)
target_include_directories(bench_image_bombs PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
ostrax_warnings(bench_image_bombs)
add_dependencies(benchmarks bench_image_bombs)
