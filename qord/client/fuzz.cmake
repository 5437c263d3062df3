# The client side's fuzz target: messages through the real read handler.
qk_fuzzer(qord_client_fuzz SOURCES fuzz/client_fuzz.cpp
          LIBS "$<LINK_GROUP:RESCAN,qord_spine,qord_cdb,qord_client,qord_base>" qk_vk qk_testing SECONDS 30)
if(TARGET qord_client_fuzz)
  target_compile_definitions(qord_client_fuzz PRIVATE
    QK_FUZZ_CDB="${CMAKE_BINARY_DIR}/stage-test/var/qk/IW/cfg/vk.cdb")
  # Made at the end of configuration (a deferred call); a forward reference is fine here.
  add_dependencies(qord_client_fuzz cdb_stage_test)
endif()
