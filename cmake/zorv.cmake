# zorv_test(NAME LABEL SOURCES... LIBS ... [RESOURCE_LOCK NAME]) builds one gtest binary and
# registers each of its tests with ctest under the given label (unit or e2e). Tests that share
# a RESOURCE_LOCK never run at the same time (for example tests that need a fixed port range).
function(zorv_test name label)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  set(lock_property)
  if(ARG_RESOURCE_LOCK)
    set(lock_property RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${label}
    ENVIRONMENT "ZORV_BUILD_DIR=${CMAKE_BINARY_DIR}"
    ${lock_property}
    DISCOVERY_TIMEOUT 30)
endfunction()
