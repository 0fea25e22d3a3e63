# The window, its pages and the start-up, driven through their widgets under Xvfb.
tessel_test(test_app_window SOURCES tests/test_app_window.cpp tests/gui_harness.cpp TIMEOUT 300)
set_property(TEST test_app_window APPEND PROPERTY ENVIRONMENT "TESSEL_BINARY=$<TARGET_FILE:tessel>")
add_dependencies(test_app_window tessel)
tessel_test(test_login_page SOURCES tests/test_login_page.cpp tests/gui_harness.cpp PROSODY TIMEOUT 400)
tessel_test(test_vcard_page SOURCES tests/test_vcard_page.cpp tests/gui_harness.cpp PROSODY TIMEOUT 300)
