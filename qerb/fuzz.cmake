# The stack reader under libFuzzer, built from the reader's own sources so that they carry the
# fuzzer's coverage instrumentation.
qk_fuzzer(qerb_stack_reader_fuzz
  SOURCES fuzz/stack_reader_fuzz.cpp core/stack_reader.cpp core/stack_format.cpp core/msg.cpp
          core/messages.cpp core/util.cpp core/debug.cpp core/rc.cpp
  LIBS cat_qerb qk_cu qk_base
  SECONDS 20)
