# The supervise suite's helpers, and the demo application folder (on native builds) as the
# application folder of the box and Caddy tests.
if(TARGET supervise_tests)
  target_sources(supervise_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fixture.cc)
  if(NOT CMAKE_CROSSCOMPILING)
    add_dependencies(supervise_tests demo-app)
    target_compile_definitions(supervise_tests PRIVATE
      KELMOT_APP_DIR="${CMAKE_BINARY_DIR}/demo-app")
  endif()
endif()
