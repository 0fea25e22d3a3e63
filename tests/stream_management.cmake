# Stream management (XEP-0198): its counts and queue, then the session against the real servers.
tessel_test(test_stream_management SOURCES tests/test_stream_management.cpp LIBS tessel_xmpp)
tessel_test(test_stream_management_prosody SOURCES tests/test_stream_management_prosody.cpp tests/fake_xmpp_server.cpp
            tests/test_support.cpp LIBS tessel_app PROSODY TIMEOUT 300)
set_property(TEST test_stream_management_prosody APPEND PROPERTY ENVIRONMENT "PROSODY_EXTRA_MODULES=smacks")
# ejabberd has mod_stream_mgmt on; it has no stop and start for the failed resume (that case skips).
add_test(NAME test_stream_management_ejabberd
         COMMAND ${CMAKE_SOURCE_DIR}/tests/with_ejabberd.sh $<TARGET_FILE:test_stream_management_prosody>)
set_tests_properties(test_stream_management_ejabberd PROPERTIES TIMEOUT 300 ENVIRONMENT
  "TESSEL_TEST_DATA=${CMAKE_SOURCE_DIR}/tests/data;TESSEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
# The default test Prosody, which offers no stream management: everything as before.
add_test(NAME test_stream_management_without
         COMMAND ${CMAKE_SOURCE_DIR}/tests/with_prosody.sh $<TARGET_FILE:test_stream_management_prosody>)
set_tests_properties(test_stream_management_without PROPERTIES TIMEOUT 200 ENVIRONMENT
  "TESSEL_TEST_DATA=${CMAKE_SOURCE_DIR}/tests/data;TESSEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
# The stanzas resent in the same read as <resumed/>: a scripted server.
tessel_test(test_stream_management_session SOURCES tests/test_stream_management_session.cpp tests/fake_xmpp_server.cpp
            tests/test_support.cpp LIBS tessel_app NETNS TIMEOUT 120)
