# The word diff on a 200 KiB revision against GNU diff (diffutils) in the same run.
add_executable(bench_diff bench/bench_diff.cpp bench/bench_support.cpp)
target_link_libraries(bench_diff PRIVATE tessel_model)
