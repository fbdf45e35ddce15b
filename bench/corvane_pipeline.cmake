# corvane end to end on a generated 2048 x 128 x 1800 series with 11 trial centres: seconds
# per phase, old and new ways side by side, and the whole program's wall time and peak
# memory against the engine's buffers. A one-shot program, run by hand:
#   build/bench/corvane_pipeline_bench [--cache DIR] [--cold]
add_executable(corvane_pipeline_bench corvane_pipeline_bench.cpp)
target_link_libraries(corvane_pipeline_bench PRIVATE rhp cbp_thread_int sif_f_fast common_error Threads::Threads)
target_compile_definitions(corvane_pipeline_bench PRIVATE
  SCANGEN_PATH="$<TARGET_FILE:scangen>" CORVANE_PATH="$<TARGET_FILE:corvane>")
add_dependencies(corvane_pipeline_bench scangen corvane)
