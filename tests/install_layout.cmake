# Installs the build at BUILD_DIR under PREFIX and checks that every installed file is
# where a user looks for it.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
set(expected
  bin/corvane
  bin/bralith
  bin/corvane-find
  share/man/man1/corvane.1
  share/man/man1/bralith.1
  share/man/man1/corvane-find.1)
foreach(file ${expected})
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
