# The sample-scan generator: a synthetic series with a known rotation centre and drift.
add_executable(scangen scangen.cpp)
target_link_libraries(scangen PRIVATE hipic_write sif_f_fast)
