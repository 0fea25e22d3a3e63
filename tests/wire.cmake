# The wire format of the negotiation elements and the server's stanza limit.
# The limit a server announces in its features, against a scripted server.
tessel_test(test_session_limit SOURCES tests/test_session_limit.cpp tests/fake_xmpp_server.cpp tests/test_support.cpp
            LIBS tessel_app NETNS TIMEOUT 120)
# The wire format as a plain slixmpp client reads it, and the stanza limit, against the test Prosody.
tessel_test(test_session_wire SOURCES tests/test_session_wire.cpp tests/fake_xmpp_server.cpp tests/test_support.cpp
            LIBS tessel_app PROSODY TIMEOUT 200)
# Two windows at the limit through the test Prosody: refused steps, positions, a restart.
tessel_test(test_negotiation_wire SOURCES tests/test_negotiation_wire.cpp tests/gui_harness.cpp PROSODY TIMEOUT 300)
set_property(TEST test_negotiation_wire APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
