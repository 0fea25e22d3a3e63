# The window's shell: header bar, menu, keys, shortcuts window, Log Out, under Xvfb against Prosody.
tessel_test(test_app_window_shell SOURCES tests/test_app_window_shell.cpp tests/gui_harness.cpp PROSODY TIMEOUT 300)
