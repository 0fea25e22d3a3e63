tessel_test(test_buffers SOURCES tests/test_buffers.cpp LIBS tessel_base)
tessel_test(test_array SOURCES tests/test_array.cpp LIBS tessel_base)
tessel_test(test_gui_poster SOURCES tests/test_gui_poster.cpp LIBS tessel_app)
tessel_test(test_trust SOURCES tests/test_trust.cpp tests/test_support.cpp LIBS tessel_app)
