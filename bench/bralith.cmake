# The drift scan on a full-size image, one thread and all cores (run by hand).
add_executable(bralith_bench bralith_bench.cpp)
target_link_libraries(bralith_bench PRIVATE drift_scan benchmark::benchmark)
