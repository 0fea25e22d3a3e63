tessel_test(test_xmpp_connection SOURCES tests/test_xmpp_connection.cpp tests/fake_xmpp_server.cpp)
tessel_test(test_session SOURCES tests/test_session.cpp tests/fake_xmpp_server.cpp NETNS TIMEOUT 300)
tessel_test(test_session_prosody SOURCES tests/test_session_prosody.cpp tests/fake_xmpp_server.cpp PROSODY TIMEOUT 300)
