# The traced program that the tests of the library and of the trace report run.
qk_test_program(tr_test_writer SOURCES testprog/tr_test_writer.cpp LIBS qk_tr)
