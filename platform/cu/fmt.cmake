# libFuzzer over the message formatter and the handle-text readers (clang fuzz build only).
qk_fuzzer(cu_fmt_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/fmt_fuzz.cpp LIBS qk_cu SECONDS 20)
