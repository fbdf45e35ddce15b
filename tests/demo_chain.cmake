# The sample-scan generator, bralith and corvane run one after the other on a small scan.
find_package(TIFF REQUIRED)
# The float TIFF read-back and the slice sharpness measure, shared with the corvane
# end-to-end tests; whichever fragment comes first defines it.
if(NOT TARGET sharpness)
  add_library(sharpness STATIC ${CMAKE_CURRENT_LIST_DIR}/support/sharpness.cpp)
  target_include_directories(sharpness PUBLIC ${CMAKE_CURRENT_LIST_DIR}/support)
  target_link_libraries(sharpness PUBLIC TIFF::TIFF)
endif()

add_project_test(demo_chain_test SOURCES demo_chain_test.cpp LIBS sharpness)
target_compile_definitions(demo_chain_test PRIVATE SCANGEN_PATH="$<TARGET_FILE:scangen>")
add_dependencies(demo_chain_test scangen)
