# The negotiation and contact widgets: in-process under Xvfb, and two windows through a real server.
# Its own display: its focus-out cases fail when another test's window takes the X input focus.
tessel_test(test_widgets SOURCES tests/test_widgets.cpp tests/gui_harness.cpp OWN_DISPLAY)
tessel_test(test_negotiation SOURCES tests/test_negotiation.cpp tests/gui_harness.cpp PROSODY TIMEOUT 600)
tessel_test(test_contacts_window SOURCES tests/test_contacts_window.cpp tests/gui_harness.cpp PROSODY TIMEOUT 600)
tessel_test(test_trust_window SOURCES tests/test_trust_window.cpp tests/gui_harness.cpp PROSODY TIMEOUT 600)
# The offline queue against a server stopped and started, and across a restart.
tessel_test(test_outbox_window SOURCES tests/test_outbox_window.cpp tests/gui_harness.cpp PROSODY TIMEOUT 300)
# GTK keeps caches for the process's lifetime; the leak report would drown the program's own.
foreach(t test_widgets test_negotiation test_contacts_window test_trust_window test_outbox_window)
  set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endforeach()
# The clause view: labels, states, changes, concurrent edits, drafts and large texts, two windows.
tessel_test(test_clause_view SOURCES tests/test_clause_view.cpp tests/gui_harness.cpp PROSODY TIMEOUT 600)
set_property(TEST test_clause_view APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
# Store, then send: a window killed between the two, and the next log-in.
tessel_test(test_view_context_killed SOURCES tests/test_view_context_killed.cpp tests/gui_harness.cpp PROSODY TIMEOUT 300)
set_property(TEST test_view_context_killed APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
# Chats between two windows through the server: following, unread counts, notifications, the limit.
# The focus moves between the windows, so on a display of its own.
tessel_test(test_chat_window SOURCES tests/test_chat_window.cpp tests/gui_harness.cpp PROSODY OWN_DISPLAY TIMEOUT 600)
set_property(TEST test_chat_window APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
tessel_test(test_chat_view SOURCES tests/test_chat_view.cpp tests/gui_harness.cpp)
set_property(TEST test_chat_view APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
