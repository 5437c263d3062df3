# The eleven QERB commands (qbinit is a sourced script around the program qbinitstk).
foreach(cmd qbstkrpt qbclear qbreport qbdecode qbpushstk qblogerr qbinitstk qbinitmsg
            qbteststk qbdispfid qbcheck)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/cmd/${cmd}.cpp)
    qk_program(${cmd} SOURCES cmd/${cmd}.cpp LIBS qerb_core qk_qerb)
  endif()
endforeach()

# The sourced qbinit script sits beside the programs (scripts find both through PATH) and in
# the stage at its installed place.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmd/qbinit ${CMAKE_BINARY_DIR}/bin/qbinit COPYONLY)
qk_stage_file(cmd/qbinit /usr/sbin/talm/bin/qbinit MODE 0644)

# The command tests run the programs: build them first.
set(qerb_programs qbstkrpt qbclear qbreport qbdecode qbpushstk qblogerr qbinitstk qbinitmsg
                  qbteststk qbdispfid qbcheck logrevue qbsysparse qbslogrpt)
file(GLOB qerb_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
foreach(t IN LISTS qerb_tests)
  get_filename_component(base ${t} NAME_WE)
  foreach(p IN LISTS qerb_programs)
    if(TARGET ${p})
      add_dependencies(qerb_${base} ${p})
    endif()
  endforeach()
endforeach()
