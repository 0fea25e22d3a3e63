# The window benchmarks: two real windows (alice, bob) through a local server against two plain
# slixmpp clients measured in the same run. Run each under tests/with_prosody.sh (see bench/README.md).
find_package(GTest REQUIRED)
foreach(name bench_chat bench_negotiation bench_history_login)
  if(EXISTS ${CMAKE_SOURCE_DIR}/bench/${name}.cpp)
    add_executable(${name} bench/${name}.cpp bench/window_bench.cpp bench/bench_support.cpp bench/history_db.cpp
                   tests/gui_harness.cpp)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/bench)
    target_link_libraries(${name} PRIVATE tessel_ui GTest::gtest)
    target_compile_definitions(${name} PRIVATE TESSEL_BENCH_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  endif()
endforeach()
