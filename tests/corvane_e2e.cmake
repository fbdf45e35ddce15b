# corvane from end to end on phantom series the tests write, with every stored file read
# back through libtiff.
find_package(TIFF REQUIRED)
# The float TIFF read-back and the slice sharpness measure, shared with the sample-scan
# chain; whichever fragment comes first defines it.
if(NOT TARGET sharpness)
  add_library(sharpness STATIC ${CMAKE_CURRENT_LIST_DIR}/support/sharpness.cpp)
  target_include_directories(sharpness PUBLIC ${CMAKE_CURRENT_LIST_DIR}/support)
  target_link_libraries(sharpness PUBLIC TIFF::TIFF)
endif()

add_project_test(corvane_e2e_test SOURCES corvane_e2e_test.cpp LIBS hipic_fixture sharpness)
