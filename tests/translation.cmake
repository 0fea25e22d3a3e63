# Translations: the German login page in a real window, and the coverage of the generated template.
tessel_test(test_translation SOURCES tests/test_translation.cpp tests/gui_harness.cpp TIMEOUT 120)
add_dependencies(test_translation tessel-translations)
# In the C locale gettext ignores LANGUAGE: C.UTF-8 is the locale that honours it.
set_property(TEST test_translation APPEND PROPERTY ENVIRONMENT
  "LC_ALL=C.UTF-8;LANGUAGE=de;TESSEL_LOCALEDIR=${TESSEL_BUILD_LOCALEDIR};ASAN_OPTIONS=detect_leaks=0")
add_test(NAME test_translation_coverage
         COMMAND ${CMAKE_SOURCE_DIR}/tests/check_translations.sh ${CMAKE_SOURCE_DIR} ${TESSEL_POT})
set_tests_properties(test_translation_coverage PROPERTIES TIMEOUT 60)
