# The client's identity, features and entity capabilities.
tessel_test(test_caps SOURCES tests/test_caps.cpp LIBS tessel_xmpp)
