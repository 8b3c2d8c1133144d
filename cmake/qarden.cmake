# qarden_add_tests(NAME LIBS...): one GoogleTest binary from every *_test.cc in the calling
# folder's tests/ directory, registered with ctest. Test binaries run with their own
# temporary instance roots, so they may run in parallel.
function(qarden_add_tests name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cc)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main Threads::Threads)
  # Test helpers every test binary may use (temporary instance roots, test accounts).
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/platform/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
