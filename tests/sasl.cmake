# SASL: the RFCs' vectors, SASLprep and malformed server messages, then the exchange and the log-in
# against a scripted server (5222, so in a namespace of its own) and against the test Prosody: with
# its hashed store it offers SCRAM-SHA-1, with plain-text passwords SCRAM-SHA-256 as well.
tessel_test(test_sasl SOURCES tests/test_sasl.cpp tests/fake_xmpp_server.cpp tests/test_support.cpp LIBS tessel_app NETNS
            TIMEOUT 120)
tessel_test(test_sasl_prosody SOURCES tests/test_sasl_prosody.cpp tests/test_support.cpp LIBS tessel_xmpp PROSODY
            TIMEOUT 120)
add_test(NAME test_sasl_prosody_plain_store COMMAND ${CMAKE_SOURCE_DIR}/tests/with_prosody.sh $<TARGET_FILE:test_sasl_prosody>)
set_tests_properties(test_sasl_prosody_plain_store PROPERTIES TIMEOUT 120 ENVIRONMENT
  "PROSODY_AUTHENTICATION=internal_plain;TESSEL_TEST_DATA=${CMAKE_SOURCE_DIR}/tests/data;TESSEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
# And against ejabberd, which offers SCRAM-SHA-1 (and its -PLUS, never taken) beside PLAIN.
add_test(NAME test_sasl_prosody_ejabberd COMMAND ${CMAKE_SOURCE_DIR}/tests/with_ejabberd.sh $<TARGET_FILE:test_sasl_prosody>)
set_tests_properties(test_sasl_prosody_ejabberd PROPERTIES TIMEOUT 200 ENVIRONMENT
  "TESSEL_TEST_DATA=${CMAKE_SOURCE_DIR}/tests/data;TESSEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
