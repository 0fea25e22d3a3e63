# The command line, and the application: launches, a window and a store per folder, signals, the console.
tessel_test(test_options SOURCES tests/test_options.cpp TIMEOUT 60)
target_compile_definitions(test_options PRIVATE "TESSEL_VERSION=\"${PROJECT_VERSION}\"")
set_property(TEST test_options APPEND PROPERTY ENVIRONMENT "TESSEL_BINARY=$<TARGET_FILE:tessel>")
add_dependencies(test_options tessel)
# In-process (suite Application): windows under Xvfb, a scripted server on 5222 in a network namespace
# of its own, and a mount namespace of its own for the read-only bind mount.
add_executable(test_app tests/test_app.cpp tests/gui_harness.cpp tests/fake_xmpp_server.cpp tests/test_support.cpp)
target_link_libraries(test_app PRIVATE tessel_ui GTest::gtest GTest::gtest_main)
add_test(NAME test_app_folders
         COMMAND unshare -m ${CMAKE_SOURCE_DIR}/tests/in_netns.sh $<TARGET_FILE:test_app> --gtest_filter=Application.*)
# The built program (suite Launch): every launch on one session bus, beside the test server, on an X
# display of its own: it moves the X input focus, which would reach the windows of other tests. The
# server must not reset when a run's last window goes, or the next launch finds no display.
add_test(NAME test_app_launch
         COMMAND ${CMAKE_SOURCE_DIR}/tests/with_prosody.sh xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset"
                 dbus-run-session -- $<TARGET_FILE:test_app> --gtest_filter=Launch.*)
foreach(t test_app_folders test_app_launch)
  set_tests_properties(${t} PROPERTIES TIMEOUT 300 ENVIRONMENT
    "TESSEL_TEST_DATA=${CMAKE_SOURCE_DIR}/tests/data;TESSEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};TESSEL_BINARY=$<TARGET_FILE:tessel>;ASAN_OPTIONS=detect_leaks=0")
endforeach()
add_dependencies(test_app tessel)
