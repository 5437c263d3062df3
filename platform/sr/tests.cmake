# Tests of the registry library, and the writer program they run as a second process.
qk_test_program(srtest-writer SOURCES tests/srtest_writer.cpp LIBS qk_sr)
qk_tests(sr LIBS qk_sr qk_testing)
foreach(t sr_process_test)
  if(TARGET sr_${t})
    add_dependencies(sr_${t} srtest-writer)
  endif()
endforeach()
# The upgrade of a kept store is also shown through the registry's commands.
if(TARGET sr_sr_upgrade_test)
  add_dependencies(sr_sr_upgrade_test reglstbl-api regmkrow-api)
endif()
# Look-ups while the registry's commands change the table in processes of their own.
if(TARGET sr_sr_lookup_test)
  add_dependencies(sr_sr_lookup_test regchfld-api regmkcol-api regmkrow-api regmktbl-api
                   regrmrow-api regrmtbl-api)
endif()
# Many threads on one store, also run under ThreadSanitizer.
qk_tests(sr_stress DIR stress LIBS qk_sr qk_testing LABELS tsan)
