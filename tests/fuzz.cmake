# libFuzzer target for the XML reader (clang only), built when -DTESSEL_FUZZ=ON; see scripts/run_fuzz.sh.
if(TESSEL_FUZZ)
  add_executable(fuzz_xml tests/fuzz_xml.cpp src/xml/xml.cpp src/base/buffers.cpp src/base/tessel.cpp)
  target_include_directories(fuzz_xml PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(fuzz_xml PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer -g)
  target_link_options(fuzz_xml PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_xml PRIVATE Threads::Threads)
endif()
