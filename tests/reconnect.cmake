# The automatic reconnection: its schedule, and real windows against a test Prosody stopped, started,
# taken over by a second log-in and given a new password.
tessel_test(test_reconnect SOURCES tests/test_reconnect.cpp LIBS tessel_app)
tessel_test(test_reconnect_window SOURCES tests/test_reconnect_window.cpp tests/gui_harness.cpp PROSODY TIMEOUT 400)
set_property(TEST test_reconnect_window APPEND PROPERTY ENVIRONMENT "TESSEL_RECONNECT_SCALE=0.2")
