# The negotiation model: the word diff, the states and the canonical form, and the export.
tessel_test(test_word_diff SOURCES tests/test_word_diff.cpp LIBS tessel_model)
tessel_test(test_agreement SOURCES tests/test_agreement.cpp LIBS tessel_model)
tessel_test(test_change_review SOURCES tests/test_change_review.cpp LIBS tessel_model)
# Local times in the exports are read as UTC; the failed exports run in a mount namespace (unshare).
tessel_test(test_agreement_export SOURCES tests/test_agreement_export.cpp TIMEOUT 300)
set_property(TEST test_agreement_export APPEND PROPERTY ENVIRONMENT "TZ=UTC")
set_property(TEST test_agreement_export APPEND PROPERTY ENVIRONMENT
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/data/lsan-fontconfig.supp")
# libFuzzer target for the word diff (clang only), built when -DTESSEL_FUZZ=ON.
if(TESSEL_FUZZ)
  add_executable(fuzz_word_diff tests/fuzz_word_diff.cpp src/model/word_diff.cpp src/base/array.cpp)
  target_include_directories(fuzz_word_diff PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(fuzz_word_diff PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer -g)
  target_link_options(fuzz_word_diff PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_word_diff PRIVATE PkgConfig::GLIB)
endif()
# The same program once more in German: the labels of a draft's export, translated.
add_test(NAME test_agreement_export_de COMMAND test_agreement_export --gtest_filter=GermanExport.*)
set_tests_properties(test_agreement_export_de PROPERTIES TIMEOUT 120 ENVIRONMENT
  "LC_ALL=C.UTF-8;LANGUAGE=de;TESSEL_LOCALEDIR=${TESSEL_BUILD_LOCALEDIR};TZ=UTC;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/data/lsan-fontconfig.supp")
add_dependencies(test_agreement_export tessel-translations)
