tessel_test(test_xmpp_connection SOURCES tests/test_xmpp_connection.cpp tests/fake_xmpp_server.cpp LIBS tessel_app)
tessel_test(test_session SOURCES tests/test_session.cpp tests/fake_xmpp_server.cpp LIBS tessel_app NETNS TIMEOUT 300)
tessel_test(test_session_prosody SOURCES tests/test_session_prosody.cpp tests/fake_xmpp_server.cpp LIBS tessel_app PROSODY TIMEOUT 300)
