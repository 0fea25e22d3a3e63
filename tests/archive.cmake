tessel_test(test_archive SOURCES tests/test_archive.cpp tests/fake_xmpp_server.cpp tests/test_support.cpp LIBS tessel_app)
# The window's catch-up against Prosody with its archive, and against ejabberd with mod_mam (opt-in).
tessel_test(test_archive_window SOURCES tests/test_archive_window.cpp tests/gui_harness.cpp PROSODY TIMEOUT 300)
set_property(TEST test_archive_window APPEND PROPERTY ENVIRONMENT "PROSODY_EXTRA_MODULES=mam;ASAN_OPTIONS=detect_leaks=0")
add_test(NAME test_archive_window_ejabberd COMMAND ${CMAKE_SOURCE_DIR}/tests/with_ejabberd.sh $<TARGET_FILE:test_archive_window>)
set_tests_properties(test_archive_window_ejabberd PROPERTIES TIMEOUT 400 ENVIRONMENT "EJABBERD_MAM=1;TESSEL_TEST_DATA=${CMAKE_SOURCE_DIR}/tests/data;TESSEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};ASAN_OPTIONS=detect_leaks=0")
# What a real server won't send: its own results under another queryid.
tessel_test(test_archive_fake SOURCES tests/test_archive_fake.cpp tests/gui_harness.cpp tests/fake_xmpp_server.cpp
            tests/test_support.cpp NETNS TIMEOUT 120)
set_property(TEST test_archive_fake APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
tessel_test(test_pending_writes_window SOURCES tests/test_pending_writes_window.cpp tests/gui_harness.cpp
            tests/fake_xmpp_server.cpp tests/test_support.cpp NETNS TIMEOUT 120)
set_property(TEST test_pending_writes_window APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
