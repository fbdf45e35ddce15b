# Fixture series shared by the reader's tests and the end-to-end runs of corvane.
add_library(hipic_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/support/hipic_fixture.cpp)
target_include_directories(hipic_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR}/support)
target_link_libraries(hipic_fixture PUBLIC hipic_write)

add_project_test(rhp_test SOURCES rhp_test.cpp LIBS rhp common_error hipic_fixture)
add_project_test(corvane_cli_test SOURCES corvane_cli_test.cpp LIBS hipic_fixture)
