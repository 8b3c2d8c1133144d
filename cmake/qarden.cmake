# qarden_add_tests(NAME LIBS...): one GoogleTest binary from every *_test.cc under the calling
# folder's tests/ directory (its area folders included), registered with ctest. Test binaries run with their own
# temporary instance roots, so they may run in parallel.
function(qarden_add_tests name)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cc)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  # qarden_testing: the test helpers every test binary may use (temporary instance roots, test
  # accounts); a test folder's own helpers are found beside its tests.
  target_link_libraries(${name} PRIVATE ${ARGN} qarden_testing GTest::gtest GTest::gtest_main
                                        Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
