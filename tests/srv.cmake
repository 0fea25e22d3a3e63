# Finding the server: the SRV order with a scripted random source, then log-ins through a real DNS
# server and a Prosody found by it.
tessel_test(test_srv SOURCES tests/test_srv.cpp LIBS tessel_xmpp)
tessel_test(test_srv_dns SOURCES tests/test_srv_dns.cpp tests/test_support.cpp LIBS tessel_xmpp DNS TIMEOUT 200)
