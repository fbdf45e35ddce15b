add_project_test(support_test SOURCES support_test.cpp)
