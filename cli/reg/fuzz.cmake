qk_fuzzer(reg_text_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/text_fuzz.cpp LIBS srcli SECONDS 20)
