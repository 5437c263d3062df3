qk_fuzzer(dmscommon_acl_edit_fuzz SOURCES fuzz/acl_edit_fuzz.cpp LIBS qk_dmscommon qk_testing
          SECONDS 20)
