# The sample-scan generator, bralith and corvane run one after the other on a small scan.
add_project_test(demo_chain_test SOURCES demo_chain_test.cpp LIBS sharpness)
target_compile_definitions(demo_chain_test PRIVATE SCANGEN_PATH="$<TARGET_FILE:scangen>")
add_dependencies(demo_chain_test scangen)
