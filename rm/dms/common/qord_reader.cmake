# The editor's files read back by the monitoring daemon's own access-control reader.
qk_tests(dmscommon_qord DIR tests/qord LIBS qk_dmscommon qord_client qk_vk qk_keb qk_testing)
add_dependencies(dmscommon_qord_acl_reader_test stage)
