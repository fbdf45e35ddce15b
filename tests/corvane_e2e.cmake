# corvane from end to end on phantom series the tests write, with every stored file read
# back through libtiff.
add_project_test(corvane_e2e_test SOURCES corvane_e2e_test.cpp LIBS hipic_fixture sharpness)
