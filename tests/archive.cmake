tessel_test(test_archive SOURCES tests/test_archive.cpp tests/fake_xmpp_server.cpp tests/test_support.cpp LIBS tessel_app)
# The window's catch-up against Prosody with its archive, and against ejabberd with mod_mam (opt-in).
tessel_test(test_archive_window SOURCES tests/test_archive_window.cpp tests/gui_harness.cpp PROSODY TIMEOUT 300)
set_property(TEST test_archive_window APPEND PROPERTY ENVIRONMENT "PROSODY_EXTRA_MODULES=mam;ASAN_OPTIONS=detect_leaks=0")
