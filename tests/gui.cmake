# The window, its pages and the start-up, driven through their widgets under Xvfb.
tessel_test(test_app_window SOURCES tests/test_app_window.cpp tests/gui_harness.cpp TIMEOUT 300)
set_property(TEST test_app_window APPEND PROPERTY ENVIRONMENT "TESSEL_BINARY=$<TARGET_FILE:tessel>")
add_dependencies(test_app_window tessel)
tessel_test(test_login_page SOURCES tests/test_login_page.cpp tests/gui_harness.cpp PROSODY TIMEOUT 400)
# The remembered password, against a private Secret Service beside the test server.
add_test(NAME test_login_page_keyring
         COMMAND ${CMAKE_SOURCE_DIR}/tests/with_prosody.sh ${CMAKE_SOURCE_DIR}/tests/with_keyring.sh
                 $<TARGET_FILE:test_login_page> --gtest_filter=LoginKeyringTest.*)
set_tests_properties(test_login_page_keyring PROPERTIES TIMEOUT 300
  ENVIRONMENT "TESSEL_TEST_DATA=${CMAKE_SOURCE_DIR}/tests/data;TESSEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
tessel_test(test_vcard_page SOURCES tests/test_vcard_page.cpp tests/gui_harness.cpp PROSODY TIMEOUT 300)
tessel_test(test_registration_page SOURCES tests/test_registration_page.cpp tests/gui_harness.cpp PROSODY TIMEOUT 300)
# The same suite against a server with in-band registration turned off.
add_test(NAME test_registration_page_off
         COMMAND ${CMAKE_SOURCE_DIR}/tests/with_prosody.sh $<TARGET_FILE:test_registration_page>)
set_tests_properties(test_registration_page_off PROPERTIES TIMEOUT 300
  ENVIRONMENT "PROSODY_NO_REGISTRATION=1;TESSEL_TEST_DATA=${CMAKE_SOURCE_DIR}/tests/data;TESSEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
