tessel_test(test_buffers SOURCES tests/test_buffers.cpp LIBS tessel_base)
tessel_test(test_array SOURCES tests/test_array.cpp LIBS tessel_base)
tessel_test(test_gui_poster SOURCES tests/test_gui_poster.cpp LIBS tessel_app)
