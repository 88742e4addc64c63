# The hash list's micro-benchmarks and the literal baseline; included from
# bench/CMakeLists.txt when KORVATEN_BENCH is on.
find_package(benchmark REQUIRED)
add_executable(lookup_bench ${CMAKE_CURRENT_LIST_DIR}/lookup_bench.cpp)
target_link_libraries(lookup_bench PRIVATE korvatencore benchmark::benchmark)
target_compile_options(lookup_bench PRIVATE ${KORVATEN_WARNINGS})
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/literal ${CMAKE_CURRENT_BINARY_DIR}/literal)
