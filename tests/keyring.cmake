# The keyring: without any Secret Service (no session bus), and against a private one in a D-Bus
# session of its own (tests/with_keyring.sh).
tessel_test(test_keyring SOURCES tests/test_keyring.cpp LIBS tessel_app TIMEOUT 60)
set_property(TEST test_keyring APPEND PROPERTY ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=disabled:")
add_test(NAME test_keyring_secret_service
         COMMAND ${CMAKE_SOURCE_DIR}/tests/with_keyring.sh $<TARGET_FILE:test_keyring>)
set_tests_properties(test_keyring_secret_service PROPERTIES TIMEOUT 60
  # The suppression names a frame inside libsecret, which only the slow unwinder sees.
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/data/lsan-libsecret.supp;ASAN_OPTIONS=fast_unwind_on_malloc=0")
