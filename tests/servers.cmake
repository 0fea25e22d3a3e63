# Servers other than the default test Prosody: Debian's ejabberd (tests/with_ejabberd.sh) and two
# Prosody servers federated with verified certificates (tests/with_federation.sh).
set(TESSEL_SERVERS_ENV "TESSEL_TEST_DATA=${CMAKE_SOURCE_DIR}/tests/data;TESSEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};ASAN_OPTIONS=detect_leaks=0")

add_executable(test_servers_window tests/test_servers_window.cpp tests/gui_harness.cpp)
target_link_libraries(test_servers_window PRIVATE tessel_ui GTest::gtest GTest::gtest_main)

# Two windows negotiating across two federated servers: alice@a.test and bob@b.test.
add_test(NAME test_servers_window_federation
         COMMAND ${CMAKE_SOURCE_DIR}/tests/with_federation.sh $<TARGET_FILE:test_servers_window>
                 --gtest_filter=ServersNegotiation.*)
set_tests_properties(test_servers_window_federation PROPERTIES TIMEOUT 300 ENVIRONMENT "${TESSEL_SERVERS_ENV}")
# b.test with a certificate a.test does not trust: nothing crosses.
add_test(NAME test_servers_window_federation_untrusted
         COMMAND ${CMAKE_SOURCE_DIR}/tests/with_federation.sh $<TARGET_FILE:test_servers_window>
                 --gtest_filter=ServersFederation.*)
set_tests_properties(test_servers_window_federation_untrusted PROPERTIES TIMEOUT 200
  ENVIRONMENT "${TESSEL_SERVERS_ENV};TESSEL_FEDERATION_UNTRUSTED=1")

# The same negotiation through ejabberd, which empties a <body> holding elements: the steps travel in
# elements of their own beside the body.
add_test(NAME test_servers_window_ejabberd
         COMMAND ${CMAKE_SOURCE_DIR}/tests/with_ejabberd.sh $<TARGET_FILE:test_servers_window>
                 --gtest_filter=ServersNegotiation.*)
set_tests_properties(test_servers_window_ejabberd PROPERTIES TIMEOUT 300 ENVIRONMENT "${TESSEL_SERVERS_ENV}")

# Suites of the default test server that hold on ejabberd too, run again under it. Left out: the
# cases that need the Prosody-only server control (TESSEL_PROSODY_CTL: stopping, pausing, restarting),
# those that compare Prosody's own text for a taken name ("The requested username already exists.";
# ejabberd says "User already exists" and echoes the request, password included, in its error), and
# the roster case that expects the subscribed presence before the roster push (ejabberd sends the
# push first).
set(TESSEL_EJABBERD_SUITES
  "test_session_prosody|ProsodyTest.*:-ProsodyTest.RegistrationSucceedsOnceThenTheNameExists:ProsodyTest.StoppedServerEndsTheSession:ProsodyTest.TheRosterAfterASubscriptionAndItsPushes"
  "test_login_page|LoginTest.*:-LoginTest.NoServerListeningCantConnect:LoginTest.ADroppedSessionShowsTheCountdownAndReconnectNowRestoresItOnce:LoginTest.CancelGivesUpALogInTheServerNeverAnswersAndTheNextOneWorks"
  "test_registration_page|*:-RegistrationTest.TheSameNameAgainShowsTheServersText"
  "test_contacts_window|*"
  "test_contacts_tab|*:-ContactsTab.ChangesMadeWhileTheServerIsDownArriveOnceInOrder"
  # The wire format through ejabberd: a plain client's view, and two windows at the stanza limit
  # (Tessel's own 256 KiB; the exact-limit case is Prosody's figure and stays there).
  "test_session_wire|SessionWireTest.APlainClientReadsEveryStepAsText"
  "test_negotiation_wire|*"
  # ejabberd returns a message for an account it doesn't have, content and all.
  "test_outbox_window|OutboxWindow.AMessageTheServerReturnsIsNeverTheirs*")
foreach(entry ${TESSEL_EJABBERD_SUITES})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 suite)
  list(GET parts 1 filter)
  add_test(NAME ${suite}_ejabberd
           COMMAND ${CMAKE_SOURCE_DIR}/tests/with_ejabberd.sh $<TARGET_FILE:${suite}> --gtest_filter=${filter})
  set_tests_properties(${suite}_ejabberd PROPERTIES TIMEOUT 400 ENVIRONMENT "${TESSEL_SERVERS_ENV}")
endforeach()

# The profile suite against ejabberd, which answers the vCard 4 iq with service-unavailable (it has
# vcard-temp and PEP): profiles go over PEP, so it runs by default.
option(TESSEL_EJABBERD_PROFILE "Run the profile suite against ejabberd too (it needs vCard 4 over PEP)" ON)
if(TESSEL_EJABBERD_PROFILE)
  add_test(NAME test_vcard_page_ejabberd COMMAND ${CMAKE_SOURCE_DIR}/tests/with_ejabberd.sh $<TARGET_FILE:test_vcard_page>)
  set_tests_properties(test_vcard_page_ejabberd PROPERTIES TIMEOUT 300 ENVIRONMENT "${TESSEL_SERVERS_ENV}")
endif()
# The standard queries and the caps, asked by a slixmpp peer through ejabberd.
add_test(NAME test_standard_queries_ejabberd
         COMMAND ${CMAKE_SOURCE_DIR}/tests/with_ejabberd.sh $<TARGET_FILE:test_standard_queries>)
set_tests_properties(test_standard_queries_ejabberd PROPERTIES TIMEOUT 120 ENVIRONMENT "${TESSEL_SERVERS_ENV}")
