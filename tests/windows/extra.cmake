# Tests of the Windows platform layer (tests/windows/platform/): built only for Windows and run
# under Wine in CI (.ci/windows-tests.sh). They need only the platform library and the test
# child, so they are wired here rather than through kelmot_test_suite, which also waits for the
# server.
if(WIN32)
  file(GLOB windows_test_sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/windows/platform/*_test.cc)
  add_executable(windows_tests ${windows_test_sources})
  kelmot_target(windows_tests)
  target_include_directories(windows_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
  target_link_libraries(windows_tests PRIVATE kelmot_platform kelmot_test_support GTest::gtest_main)
  target_compile_definitions(windows_tests PRIVATE KELMOT_TEST_CHILD="$<TARGET_FILE:test-child>"
    KELMOT_TEST_CHILD_WINDOWED="$<TARGET_FILE:test-child-windowed>")
  add_dependencies(windows_tests test-child test-child-windowed stop-window-child)
  # The stop window's tests run this child, which installs the window as the program does.
  add_executable(stop-window-child
    ${CMAKE_CURRENT_SOURCE_DIR}/windows/platform/stop_window_child.cc)
  kelmot_target(stop-window-child)
  target_link_libraries(stop-window-child PRIVATE kelmot_platform)
  target_compile_definitions(windows_tests PRIVATE
    KELMOT_STOP_WINDOW_CHILD="$<TARGET_FILE:stop-window-child>")
  gtest_discover_tests(windows_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS windows)
endif()

# The Wine end-to-end run's helpers (tests/windows/e2e/, run by e2e.sh there): the stand-in
# for the bundled interpreter, installed as python\python.exe (also what the installer carries
# in CI and what the backup runner's tests run), a tool that ends a process from outside, a shim
# that records how a program was started, and a netsh.exe that records its calls (the installer
# test puts it into its prefix too).
if(WIN32)
  add_executable(python-standin ${CMAKE_CURRENT_SOURCE_DIR}/windows/e2e/python_standin.cc)
  kelmot_target(python-standin)
  target_link_libraries(python-standin PRIVATE ws2_32 bcrypt)
  add_executable(end-process ${CMAKE_CURRENT_SOURCE_DIR}/windows/e2e/end_process.cc)
  kelmot_target(end-process)
  # Stands in front of caddy.exe, recording how it was started; built windowed it stands in
  # for the browser, which has a window rather than a console.
  add_executable(recording-shim ${CMAKE_CURRENT_SOURCE_DIR}/windows/e2e/recording_shim.cc)
  kelmot_target(recording-shim)
  add_executable(open-url WIN32 ${CMAKE_CURRENT_SOURCE_DIR}/windows/e2e/recording_shim.cc)
  kelmot_target(open-url)
  add_executable(netsh-standin ${CMAKE_CURRENT_SOURCE_DIR}/windows/e2e/netsh_standin.cc)
  kelmot_target(netsh-standin)
endif()

# The installer test's helpers (tests/windows/installer/, run by installer.sh there): a tool
# that finds running copies by their stop window, as the installer does (or stands in for one
# that hangs), a program that holds a file busy, and one that walks Setup's pages.
if(WIN32)
  add_executable(stop-window ${CMAKE_CURRENT_SOURCE_DIR}/windows/installer/stop_window_tool.cc)
  kelmot_target(stop-window)
  # Holds a file busy, as another program or a scanner would.
  add_executable(hold-file ${CMAKE_CURRENT_SOURCE_DIR}/windows/installer/hold_file.cc)
  kelmot_target(hold-file)
  # Walks Setup's pages and reads its finish page's restart choice.
  add_executable(setup-driver ${CMAKE_CURRENT_SOURCE_DIR}/windows/installer/setup_driver.cc)
  kelmot_target(setup-driver)
endif()
