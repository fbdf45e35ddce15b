# cmake --install puts both programs and their manual pages under the given prefix.
add_test(NAME install_layout
  COMMAND sh -c "rm -rf \"$1\" && \"$2\" --install \"$3\" --prefix \"$1\" >/dev/null && test -x \"$1/bin/corvane\" && test -x \"$1/bin/bralith\" && test -f \"$1/share/man/man1/corvane.1\" && test -f \"$1/share/man/man1/bralith.1\""
          sh ${CMAKE_BINARY_DIR}/install-test ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR})
