tessel_test(test_procedure SOURCES tests/test_procedure.cpp LIBS tessel_model)
tessel_test(test_contacts SOURCES tests/test_contacts.cpp LIBS tessel_model)
tessel_test(test_db SOURCES tests/test_db.cpp LIBS tessel_store)
