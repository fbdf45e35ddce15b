# One worker's share of a slice through the plain and the fast back-projection kernel.
add_executable(bp_kernel_bench bp_kernel_bench.cpp)
target_link_libraries(bp_kernel_bench PRIVATE cbp_thread_int benchmark::benchmark)
