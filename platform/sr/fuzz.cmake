qk_fuzzer(sr_decode_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/decode_fuzz.cpp LIBS qk_sr SECONDS 20)
