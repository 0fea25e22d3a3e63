# The Contacts tab and the console pane, driven through their widgets under Xvfb against the test Prosody.
# The tab's popovers close when another window takes the X focus: on a display of its own.
tessel_test(test_contacts_tab SOURCES tests/test_contacts_tab.cpp tests/gui_harness.cpp PROSODY OWN_DISPLAY TIMEOUT 300)
tessel_test(test_console_view SOURCES tests/test_console_view.cpp tests/gui_harness.cpp PROSODY TIMEOUT 300)
# GTK keeps caches for the process's lifetime; the leak report would drown the program's own.
foreach(t test_contacts_tab test_console_view)
  set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endforeach()
