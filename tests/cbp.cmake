# The back-projection engine: transform and kernels, then whole reconstructions.
add_project_test(fft_test SOURCES fft_test.cpp LIBS cbp_thread_int)

# The engine's cases are discovered in two groups so that the wide-detector ones (images of
# hundreds of MB, seconds each) carry the label that keeps them out of the sanitizer pass.
add_executable(cbp_test cbp_test.cpp)
target_link_libraries(cbp_test PRIVATE cbp_thread_int test_support GTest::gtest_main Threads::Threads)
gtest_discover_tests(cbp_test DISCOVERY_TIMEOUT 60 TEST_FILTER "-EngineWideDetector.*")
gtest_discover_tests(cbp_test DISCOVERY_TIMEOUT 60 TEST_FILTER "EngineWideDetector.*"
                     PROPERTIES LABELS slow)
