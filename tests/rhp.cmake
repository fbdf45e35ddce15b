add_project_test(rhp_test SOURCES rhp_test.cpp LIBS rhp common_error hipic_fixture)
add_project_test(corvane_cli_test SOURCES corvane_cli_test.cpp LIBS hipic_fixture)
