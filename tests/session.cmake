tessel_test(test_xmpp_connection SOURCES tests/test_xmpp_connection.cpp tests/fake_xmpp_server.cpp tests/test_support.cpp LIBS tessel_app)
tessel_test(test_session SOURCES tests/test_session.cpp tests/fake_xmpp_server.cpp tests/test_support.cpp LIBS tessel_app NETNS TIMEOUT 300)
tessel_test(test_session_prosody SOURCES tests/test_session_prosody.cpp tests/fake_xmpp_server.cpp tests/test_support.cpp LIBS tessel_app PROSODY TIMEOUT 300)
# A real window closed while its session thread waits on a stalling scripted server.
tessel_test(test_window_session SOURCES tests/test_window_session.cpp tests/gui_harness.cpp tests/fake_xmpp_server.cpp
            tests/test_support.cpp NETNS TIMEOUT 120)
set_property(TEST test_window_session APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
tessel_test(test_pending_writes SOURCES tests/test_pending_writes.cpp tests/test_support.cpp LIBS tessel_app)
tessel_test(test_outbox SOURCES tests/test_outbox.cpp tests/test_support.cpp LIBS tessel_app)
# The program itself killed during a flood of chat messages: its store against its own read trace.
tessel_test(test_session_killed SOURCES tests/test_session_killed.cpp tests/fake_xmpp_server.cpp tests/test_support.cpp
            LIBS tessel_app PkgConfig::SQLITE3 PROSODY OWN_DISPLAY TIMEOUT 200)
set_property(TEST test_session_killed APPEND PROPERTY ENVIRONMENT "TESSEL_BINARY=$<TARGET_FILE:tessel>")
add_dependencies(test_session_killed tessel)
