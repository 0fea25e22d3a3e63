# The client's identity, features and entity capabilities.
tessel_test(test_caps SOURCES tests/test_caps.cpp LIBS tessel_xmpp)
# A logged-in window asked the standard queries by a slixmpp peer through the test Prosody.
tessel_test(test_standard_queries SOURCES tests/test_standard_queries.cpp tests/gui_harness.cpp PROSODY TIMEOUT 120)
set_property(TEST test_standard_queries APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
