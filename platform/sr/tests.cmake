# Tests of the registry library, and the writer program they run as a second process.
qk_test_program(srtest-writer SOURCES tests/srtest_writer.cpp LIBS qk_sr)
qk_tests(sr LIBS qk_sr qk_testing)
foreach(t sr_process_test)
  if(TARGET sr_${t})
    add_dependencies(sr_${t} srtest-writer)
  endif()
endforeach()
# Many threads on one store, also run under ThreadSanitizer.
qk_tests(sr_stress DIR stress LIBS qk_sr qk_testing LABELS tsan)
