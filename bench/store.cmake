add_executable(bench_store bench/bench_store.cpp bench/bench_support.cpp)
target_link_libraries(bench_store PRIVATE tessel_store)
