# Parse throughput of the XML reader against libexpat and pugixml (linked into the benchmark only).
if(NOT TARGET PkgConfig::EXPAT)
  pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
endif()
find_package(pugixml REQUIRED)
add_executable(bench_xml bench/bench_xml.cpp bench/bench_support.cpp)
target_link_libraries(bench_xml PRIVATE tessel_xml PkgConfig::EXPAT pugixml::pugixml)
