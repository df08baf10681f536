# zorv_test(NAME LABEL SOURCES... LIBS ...) builds one gtest binary and registers
# each of its tests with ctest under the given label (unit or e2e).
function(zorv_test name label)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${label}
    ENVIRONMENT "ZORV_BUILD_DIR=${CMAKE_BINARY_DIR}"
    DISCOVERY_TIMEOUT 30)
endfunction()
