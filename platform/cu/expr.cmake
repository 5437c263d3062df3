# Expressions of the common utilities: their message catalog, fuzz target and the long run.

# Messages of the expression calls, with their own catalog beside the library's.
qk_catalog(qk_cu_expr.cat ${CMAKE_CURRENT_LIST_DIR}/cu_expr.msg)
target_link_libraries(qk_cu PUBLIC cat_qk_cu_expr)

# libFuzzer over compile, evaluate, probe, expand and compare (clang fuzz build only). CI runs it
# for 30 seconds; `cmake --build <fuzz build> --target cu_expr_fuzz_long` runs it for 10 minutes
# on the corpus it builds up in <fuzz build>/fuzz/cu_expr_corpus.
qk_fuzzer(cu_expr_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/expr_fuzz.cpp LIBS qk_cu SECONDS 30)
if(QK_FUZZ)
  # The fuzzer is guided by the coverage of the library it drives, not only of its own file.
  target_compile_options(qk_cu PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  add_custom_target(cu_expr_fuzz_long
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fuzz/cu_expr_corpus
    COMMAND cu_expr_fuzz -max_total_time=600 -rss_limit_mb=2048 -timeout=10
            -dict=${CMAKE_CURRENT_LIST_DIR}/fuzz/expr.dict
            ${CMAKE_BINARY_DIR}/fuzz/cu_expr_corpus ${CMAKE_CURRENT_LIST_DIR}/fuzz/expr_seeds
    DEPENDS cu_expr_fuzz USES_TERMINAL VERBATIM)
endif()
