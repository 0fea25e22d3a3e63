tessel_test(test_procedure SOURCES tests/test_procedure.cpp tests/test_support.cpp LIBS tessel_model)
tessel_test(test_element_clock SOURCES tests/test_element_clock.cpp LIBS tessel_model)
tessel_test(test_contacts SOURCES tests/test_contacts.cpp tests/test_support.cpp LIBS tessel_model)
tessel_test(test_db SOURCES tests/test_db.cpp LIBS tessel_store)
