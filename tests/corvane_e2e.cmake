# corvane from end to end on phantom series the tests write, with every stored file read
# back through libtiff. The measure of slice sharpness is shared with the sample-scan chain.
find_package(TIFF REQUIRED)
add_library(sharpness STATIC ${CMAKE_CURRENT_LIST_DIR}/support/sharpness.cpp)
target_include_directories(sharpness PUBLIC ${CMAKE_CURRENT_LIST_DIR}/support)
target_link_libraries(sharpness PUBLIC TIFF::TIFF)

add_project_test(corvane_e2e_test SOURCES corvane_e2e_test.cpp LIBS hipic_fixture sharpness)
