# Network benchmarks. Both need the test server's certificates and accounts, so run them through it:
#   tests/with_prosody.sh build-net/bench_login
#   tests/with_prosody.sh build-net/bench_tls_send
# bench_login also runs bench/slixmpp_login.py (Debian's python3-slixmpp) as its reference.
add_executable(bench_login bench/bench_login.cpp bench/bench_support.cpp)
target_link_libraries(bench_login PRIVATE tessel_app)
target_compile_definitions(bench_login PRIVATE TESSEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_executable(bench_tls_send bench/bench_tls_send.cpp bench/bench_support.cpp)
target_link_libraries(bench_tls_send PRIVATE tessel_xmpp)
