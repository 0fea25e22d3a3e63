tessel_test(test_buffers SOURCES tests/test_buffers.cpp LIBS tessel_base)
