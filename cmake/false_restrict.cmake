# g++ 12 warns falsely (-Wrestrict) on the string copies it inlines when it optimizes: a literal
# joined to a temporary string ("x" + s) or a literal assigned to a string. The files below use
# those plain forms; the warning is turned off for them alone, and only under that compiler.
# Each entry is "<target>:<file>" (the target that compiles the file, whose directory holds the
# file's properties); entries whose target is not configured are skipped.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(qk_false_restrict
      configrm_bench_commit_bench_test:rm/config/bench/commit_bench_test.cpp
      configrm_cfd_parallel_test:rm/config/engine/remote/tests/cfd_parallel_test.cpp
      configrm_netif_netif_domain_test:rm/config/netif/tests/netif_domain_test.cpp
      configrm_peerdomain_topology_cluster_test:rm/config/engine/tests/peerdomain_topology_cluster_test.cpp
      configrm_peernode_peernode_test:rm/config/peernode/tests/peernode_test.cpp
      cu_expr_probe_test:platform/cu/tests/expr_probe_test.cpp
      cu_msgtbl_test:platform/cu/tests/msgtbl_test.cpp
      cu_sys_test:platform/cu/tests/sys_test.cpp
      dmscommon_acl_file_test:rm/dms/common/tests/acl_file_test.cpp
      dmsrm_stress_dms_stress_test:rm/dms/daemon/tests_stress/dms_stress_test.cpp
      errm_core_condition_test:rm/er/core/tests/condition_test.cpp
      keb_badpacket_test:keb/tests/badpacket_test.cpp
      msnoderm_msnode_console_cluster_test:rm/dms/msnode/tests/msnode_console_cluster_test.cpp
      qerb_debug_test:qerb/tests/debug_test.cpp
      qerb_qbdecode_test:qerb/tests/qbdecode_test.cpp
      qerb_qblogerr_test:qerb/tests/qblogerr_test.cpp
      qerb_script_test:qerb/tests/script_test.cpp
      qerb_stack_reader_test:qerb/tests/stack_reader_test.cpp
      qk_cu:platform/cu/cu_fmt.cpp
      qk_cu:platform/cu/cu_msg.cpp
      qk_gs_gs_engine_test:platform/gs/tests/gs_engine_test.cpp
      qk_keb:platform/keb/keb_msgs.cpp
      qk_keb:platform/keb/kebdb.cpp
      qk_nsinit:testing/nsinit/nsinit.cpp
      qk_pmsg:platform/pmsg/pmsg_locale.cpp
      qk_qerb:platform/qerb/env.cpp
      qk_rmf_base:platform/rmf/base/ccommand.cpp
      qk_rmf_rm_table_test:platform/rmf/core/tests/rm_table_test.cpp
      qk_testing:testing/domain_hosts.cpp
      qord_engine_node_names_node_test:qord/engine/tests/node_names_node_test.cpp
      qord_events_rm:qord/events/tests/evrm/evrm.cpp
      qord_matchset_rm:qord/matchset/tests/msrm/msrm.cpp
      qord_spine_nodes_test:qord/spine/tests/nodes_test.cpp
      testing_cluster_test:testing/tests/cluster_test.cpp
      testing_scale_cluster_scale_test:testing/tests/scale/cluster_scale_test.cpp
      ts_builder_test:rm/config/tests/ts/builder_test.cpp
      vkcli_core_test:cli/vk/lib/tests/core_test.cpp
      vkcli_text_value_text_test:cli/vk/text/tests/value_text_test.cpp)
  foreach(entry IN LISTS qk_false_restrict)
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 target)
    list(GET parts 1 file)
    if(TARGET ${target})
      set_property(SOURCE ${CMAKE_SOURCE_DIR}/${file} TARGET_DIRECTORY ${target} APPEND
                   PROPERTY COMPILE_OPTIONS -Wno-restrict)
    endif()
  endforeach()
endif()
