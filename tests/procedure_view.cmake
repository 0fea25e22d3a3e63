# The procedure page and row: two windows negotiating through a real server (each test with accounts
# of its own, as the archive serves a fresh store the last week), the export files read
# back with poppler's pdftotext and pdfinfo.
tessel_test(test_procedure_view SOURCES tests/test_procedure_view.cpp tests/gui_harness.cpp PROSODY TIMEOUT 600)
# With the archive, as a user's server would keep what comes while a window is gone.
# GTK keeps caches for the process's lifetime; the leak report would drown the program's own.
set_property(TEST test_procedure_view APPEND PROPERTY ENVIRONMENT "PROSODY_EXTRA_MODULES=mam;ASAN_OPTIONS=detect_leaks=0")
# The summary's words and the export's base path: plain functions, no window.
tessel_test(test_agreement_summary SOURCES tests/test_agreement_summary.cpp)
# The same window tests through ejabberd (which keeps what comes for an absent user offline).
add_test(NAME test_procedure_view_ejabberd COMMAND ${CMAKE_SOURCE_DIR}/tests/with_ejabberd.sh $<TARGET_FILE:test_procedure_view>)
set_tests_properties(test_procedure_view_ejabberd PROPERTIES TIMEOUT 400 ENVIRONMENT
  "TESSEL_TEST_DATA=${CMAKE_SOURCE_DIR}/tests/data;TESSEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};ASAN_OPTIONS=detect_leaks=0")
# The page's header: the other party and their profile, the summary following the clause views' steps.
tessel_test(test_procedure_view_header SOURCES tests/test_procedure_view_header.cpp tests/gui_harness.cpp PROSODY TIMEOUT 300)
set_property(TEST test_procedure_view_header APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
