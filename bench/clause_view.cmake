# Building clause views against plain GTK widgets holding the same texts (no server; see bench/README.md).
find_package(GTest REQUIRED)
add_executable(bench_clause_view bench/bench_clause_view.cpp bench/bench_support.cpp tests/gui_harness.cpp)
target_include_directories(bench_clause_view PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/bench)
target_link_libraries(bench_clause_view PRIVATE tessel_ui GTest::gtest)
