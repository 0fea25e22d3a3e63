add_executable(bench_load bench/bench_load.cpp bench/bench_support.cpp bench/history_db.cpp)
target_link_libraries(bench_load PRIVATE tessel_store)
