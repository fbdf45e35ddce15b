# The float TIFF writer. The same source also builds a small program around the writer, so
# that the tests can see what it sends to standard output and how it ends on a failure.

add_executable(sif_store_child ${CMAKE_CURRENT_LIST_DIR}/sif_test.cpp)
target_compile_definitions(sif_store_child PRIVATE SIF_STORE_CHILD=1)
target_link_libraries(sif_store_child PRIVATE sif_f_fast)

add_project_test(sif_test SOURCES sif_test.cpp LIBS sif_f_fast TIFF::TIFF)
target_compile_definitions(sif_test PRIVATE SIF_STORE_CHILD_PATH="$<TARGET_FILE:sif_store_child>")
add_dependencies(sif_test sif_store_child)
