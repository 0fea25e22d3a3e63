tessel_test(test_archive SOURCES tests/test_archive.cpp tests/fake_xmpp_server.cpp tests/test_support.cpp LIBS tessel_app)
