# The drift program: the TIFF reader (against libtiff and hand-made files), the LZW
# decoder, the drift scan and the program end to end.

add_project_test(rif_test SOURCES rif_test.cpp LIBS rif_f tiff_writer TIFF::TIFF)
add_project_test(lzw_test SOURCES lzw_test.cpp LIBS rif_f tiff_writer TIFF::TIFF)
add_project_test(bralith_test SOURCES bralith_test.cpp LIBS drift_scan tiff_writer)

# The saved fuzz corpus replayed without the fuzzer: the harness with a plain main.
add_executable(fuzz_rif_f_replay ${PROJECT_SOURCE_DIR}/fuzz/fuzz_rif_f.cpp ${PROJECT_SOURCE_DIR}/fuzz/fuzz_error.cpp
               ${PROJECT_SOURCE_DIR}/common/error.cpp
               ${RIF_F_SOURCES})
target_include_directories(fuzz_rif_f_replay PRIVATE ${RIF_F_DIR} ${PROJECT_SOURCE_DIR}/common)
target_compile_definitions(fuzz_rif_f_replay PRIVATE RIF_F_REPLAY RIF_F_MAX_ALLOC=0x10000000)
add_test(NAME fuzz_rif_f_replay COMMAND fuzz_rif_f_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus/fuzz_rif_f)
