# Browser tests of the console page: node's test runner drives the system's chromium through
# playwright-core against the real kelmot-server on the demo application folder, each file in a
# network namespace of its own that holds only loopback. Registered only for the native build and
# only where node, chromium and the installed playwright-core (npm ci in tests/browser) are found.
set(browser_dir ${CMAKE_CURRENT_LIST_DIR})
find_program(KELMOT_NODE node)
find_program(KELMOT_CHROMIUM chromium)
if(CMAKE_CROSSCOMPILING)
  return()
endif()
if(NOT KELMOT_NODE OR NOT KELMOT_CHROMIUM OR NOT EXISTS ${browser_dir}/node_modules/playwright-core)
  message(STATUS "Browser tests left out: they need node, chromium and `npm ci` in tests/browser")
  return()
endif()

file(GLOB browser_tests CONFIGURE_DEPENDS ${browser_dir}/*.test.js)
foreach(file ${browser_tests})
  get_filename_component(name ${file} NAME_WE)
  add_test(NAME browser_${name}
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/in-private-network
                   ${KELMOT_NODE} --test --test-concurrency=1 ${file}
           WORKING_DIRECTORY ${browser_dir})
  set_tests_properties(browser_${name} PROPERTIES
    LABELS browser
    TIMEOUT 300
    # One chromium at a time: two cores do not carry more.
    RESOURCE_LOCK chromium
    ENVIRONMENT "KELMOT_SERVER_BINARY=$<TARGET_FILE:kelmot-server>;KELMOT_DEMO_APP=${CMAKE_BINARY_DIR}/demo-app;KELMOT_CHROMIUM=${KELMOT_CHROMIUM};KELMOT_BROWSER_ARTIFACTS=${CMAKE_BINARY_DIR}/browser-screenshots")
endforeach()
