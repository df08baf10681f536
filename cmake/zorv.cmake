# zorv_test(NAME LABEL SOURCES... LIBS ... [RESOURCE_LOCK NAME] [SIGN IDENTIFIER]) builds one
# gtest binary and registers its tests with ctest under the given label: a unit binary one
# ctest test per suite, an e2e binary one per test (cmake/register_tests.cmake says why).
# Every test links base's test support (zorv_base_testing). Tests that share a RESOURCE_LOCK
# never run at the same time (for example tests that need a fixed port range). SIGN signs the
# binary with the build's key, for tests whose process must pass a peer's code-signing check.
function(zorv_test name label)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK;SIGN" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zorv_base_testing zorv_test_main GTest::gtest
                        GTest::gmock)
  if(ARG_SIGN)
    zorv_sign(${name} ${ARG_SIGN})
  endif()
  set(per suite)
  if(label STREQUAL "e2e")
    set(per test)
  endif()
  # The tests are listed each time the binary is linked; ctest reads the list through the
  # include file, which stands in a failing test while the binary has not been built.
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  add_custom_command(OUTPUT ${ctest_file}
    COMMAND ${CMAKE_COMMAND} -D EXECUTABLE=$<TARGET_FILE:${name}> -D CTEST_FILE=${ctest_file}
            -D PER=${per} -D LABEL=${label} -D BUILD_DIR=${CMAKE_BINARY_DIR}
            -D WORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR} -D RESOURCE_LOCK=${ARG_RESOURCE_LOCK}
            -P ${CMAKE_SOURCE_DIR}/cmake/register_tests.cmake
    DEPENDS ${name} ${CMAKE_SOURCE_DIR}/cmake/register_tests.cmake
    COMMENT "Listing the tests of ${name}"
    VERBATIM)
  add_custom_target(${name}_listed ALL DEPENDS ${ctest_file})
  file(WRITE ${include_file}
    "if(EXISTS [=[${ctest_file}]=])\n"
    "  include([=[${ctest_file}]=])\n"
    "else()\n"
    "  add_test([=[${name}_NOT_BUILT]=] [=[${name}_NOT_BUILT]=])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# zorv_module(LIB DEPS...) makes a static library of the folder's *.cc files and links DEPS
# publicly. The folder's *_test.cc files are left out and handed back in ${LIB}_tests. Sources
# are globbed so that modules can be added without touching the folder's CMakeLists.txt.
function(zorv_module lib)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  list(REMOVE_ITEM sources ${tests})
  add_library(${lib} STATIC ${sources})
  target_link_libraries(${lib} PUBLIC ${ARGN})
  set(${lib}_tests ${tests} PARENT_SCOPE)
endfunction()

# zorv_unsanitized(TARGET) builds TARGET without the sanitizers of a sanitizer build.
function(zorv_unsanitized target)
  foreach(property COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(options ${target} ${property})
    if(options)
      list(FILTER options EXCLUDE REGEX "sanitize")
      set_target_properties(${target} PROPERTIES ${property} "${options}")
    endif()
  endforeach()
endfunction()
