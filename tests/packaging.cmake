# Packaging: the installed tree validated as a desktop reads it, and the Debian package installed with
# apt in a clean Debian 12 root (debootstrap; needs root and Debian's mirror, about a minute the
# first time, then the cached root).
add_test(NAME test_package_install COMMAND ${CMAKE_SOURCE_DIR}/tests/packaging/test_install.sh ${CMAKE_BINARY_DIR})
set_tests_properties(test_package_install PROPERTIES TIMEOUT 120)
add_test(NAME test_package_deb
         COMMAND ${CMAKE_SOURCE_DIR}/tests/packaging/test_deb.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/package)
set_tests_properties(test_package_deb PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77)
