# One CBP call on a filled sinogram, with the reference and the fast back-projection kernel.
add_executable(cbp_bench cbp_bench.cpp)
target_link_libraries(cbp_bench PRIVATE cbp_thread_int sif_f_fast benchmark::benchmark)
