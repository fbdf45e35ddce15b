# libFuzzer target of the TIFF reader, built from the reader's own sources and the shared
# reporter, with a process exit that unwinds instead of ending the process. Allocations
# above 256 MiB count as failed, as they would on a small machine, so that the fuzzer's
# memory limit tests the reader's memory messages rather than the machine.
add_executable(fuzz_rif_f fuzz_rif_f.cpp fuzz_error.cpp ${PROJECT_SOURCE_DIR}/common/error.cpp ${RIF_F_SOURCES})
target_include_directories(fuzz_rif_f PRIVATE ${RIF_F_DIR} ${PROJECT_SOURCE_DIR}/common)
target_compile_definitions(fuzz_rif_f PRIVATE RIF_F_MAX_ALLOC=0x10000000)
target_compile_options(fuzz_rif_f PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
target_link_options(fuzz_rif_f PRIVATE -fsanitize=fuzzer,address,undefined)
