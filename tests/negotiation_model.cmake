# The negotiation model: the word diff, the states and the canonical form, and the export.
tessel_test(test_word_diff SOURCES tests/test_word_diff.cpp LIBS tessel_model)
tessel_test(test_agreement SOURCES tests/test_agreement.cpp LIBS tessel_model)
# Local times in the exports are read as UTC; the failed exports run in a mount namespace (unshare).
tessel_test(test_agreement_export SOURCES tests/test_agreement_export.cpp TIMEOUT 300)
set_property(TEST test_agreement_export APPEND PROPERTY ENVIRONMENT "TZ=UTC")
set_property(TEST test_agreement_export APPEND PROPERTY ENVIRONMENT
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/data/lsan-fontconfig.supp")
