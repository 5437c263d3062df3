# The host-authenticated session test runs each host's authentication daemon.
if(TARGET qord_client_hba_session_test)
  target_link_libraries(qord_client_hba_session_test PRIVATE qk_has)
  add_dependencies(qord_client_hba_session_test qkcasd stage qord_client_daemon)
endif()
