# The stack reader under libFuzzer, built from the reader's own sources (and those of the
# formats it reads) so that they carry the fuzzer's coverage instrumentation.
set(qerb_lib_dir ${CMAKE_SOURCE_DIR}/platform/qerb)
qk_fuzzer(qerb_stack_reader_fuzz
  SOURCES fuzz/stack_reader_fuzz.cpp core/stack_reader.cpp ${qerb_lib_dir}/stack_format.cpp
          core/msg.cpp core/messages.cpp ${qerb_lib_dir}/util.cpp ${qerb_lib_dir}/debug.cpp
          ${qerb_lib_dir}/rc.cpp
  LIBS cat_qerb qk_cu qk_base
  SECONDS 20)
