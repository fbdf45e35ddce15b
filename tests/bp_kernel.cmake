# The fast back-projection kernel checked cell for cell against the plain one.
add_project_test(bp_kernel_test SOURCES bp_kernel_test.cpp LIBS cbp_thread_int)
