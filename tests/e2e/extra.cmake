# The end-to-end suite shares a fixture that runs the real binary.
if(TARGET e2e_tests)
  target_sources(e2e_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/server_fixture.cc)
  add_dependencies(e2e_tests demo-app)
  target_include_directories(e2e_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(e2e_tests PRIVATE KELMOT_DEMO_APP="${CMAKE_BINARY_DIR}/demo-app")
endif()
# The restart-cycle fault tests drive the supervisor in-process.
if(TARGET e2e_tests)
  target_link_libraries(e2e_tests PRIVATE kelmot_supervise)
endif()
