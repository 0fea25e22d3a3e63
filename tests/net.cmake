# Transport, stream set-up and stanza text: builders and scripted servers, then the real test server.
tessel_test(test_xmpp SOURCES tests/test_xmpp.cpp tests/test_support.cpp LIBS tessel_xmpp)
tessel_test(test_network SOURCES tests/test_network.cpp tests/test_support.cpp LIBS tessel_xmpp PROSODY)
