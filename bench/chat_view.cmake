# The chat view's cost per received message against a plain GtkTextView, under X (the harness starts a
# private Xvfb without DISPLAY): build-bench/bench_chat_view [--history N] [--count N] [--rounds N]
find_package(GTest REQUIRED)
add_executable(bench_chat_view bench/bench_chat_view.cpp bench/bench_support.cpp tests/gui_harness.cpp)
target_include_directories(bench_chat_view PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/bench)
target_link_libraries(bench_chat_view PRIVATE tessel_ui GTest::gtest)
