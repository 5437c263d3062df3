# Auxiliary programs of the error-capture facility that qbreport runs: the node's error-log
# report and the two system-log helpers.
foreach(prog logrevue qbsysparse qbslogrpt)
  qk_program(${prog} SOURCES bin/${prog}.cpp LIBS qk_qerb)
endforeach()
