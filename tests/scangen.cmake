# The sample-scan generator, run as a program on small scans.
add_project_test(scangen_test SOURCES scangen_test.cpp LIBS TIFF::TIFF)
target_compile_definitions(scangen_test PRIVATE SCANGEN_PATH="$<TARGET_FILE:scangen>")
add_dependencies(scangen_test scangen)
