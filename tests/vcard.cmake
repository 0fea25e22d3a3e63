# The profile page against a scripted server that lacks profile forms.
tessel_test(test_vcard_page_fallback SOURCES tests/test_vcard_page_fallback.cpp tests/gui_harness.cpp
            tests/fake_xmpp_server.cpp tests/test_support.cpp NETNS TIMEOUT 120)
set_property(TEST test_vcard_page_fallback APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
