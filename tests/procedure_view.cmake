# The procedure page and row: two windows negotiating through a real server, the export files read
# back with poppler's pdftotext and pdfinfo.
tessel_test(test_procedure_view SOURCES tests/test_procedure_view.cpp tests/gui_harness.cpp PROSODY TIMEOUT 600)
# GTK keeps caches for the process's lifetime; the leak report would drown the program's own.
set_property(TEST test_procedure_view APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
# The summary's words and the export's base path: plain functions, no window.
tessel_test(test_agreement_summary SOURCES tests/test_agreement_summary.cpp)
