# The demo application folder (on native builds) as the application folder of the tests that
# run the demo backup tool with the program's own command line.
if(TARGET backup_tests AND NOT CMAKE_CROSSCOMPILING)
  add_dependencies(backup_tests demo-app)
  target_compile_definitions(backup_tests PRIVATE KELMOT_APP_DIR="${CMAKE_BINARY_DIR}/demo-app")
endif()
# On Windows the backup runner's tests run the C++ stand-in for the bundled interpreter
# (tests/windows/e2e/python_standin.cc), which makes the copies itself.
if(TARGET backup_tests AND WIN32)
  add_dependencies(backup_tests python-standin)
  target_compile_definitions(backup_tests PRIVATE
    KELMOT_PYTHON_STANDIN="$<TARGET_FILE:python-standin>")
endif()
