tessel_test(test_xml SOURCES tests/test_xml.cpp LIBS tessel_xml)
