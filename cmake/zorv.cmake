# zorv_test(NAME LABEL SOURCES... LIBS ... [RESOURCE_LOCK NAME] [SIGN IDENTIFIER]) builds one
# gtest binary and registers each of its tests with ctest under the given label (unit or e2e).
# Every test links base's test support (zorv_base_testing). Tests that share a RESOURCE_LOCK
# never run at the same time (for example tests that need a fixed port range). SIGN signs the
# binary with the build's key, for tests whose process must pass a peer's code-signing check.
function(zorv_test name label)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK;SIGN" "SOURCES;LIBS" ${ARGN})
  set(lock_property)
  if(ARG_RESOURCE_LOCK)
    set(lock_property RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zorv_base_testing GTest::gtest GTest::gmock
                        GTest::gtest_main)
  if(ARG_SIGN)
    zorv_sign(${name} ${ARG_SIGN})
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${label}
    ENVIRONMENT "ZORV_BUILD_DIR=${CMAKE_BINARY_DIR}"
    ${lock_property}
    DISCOVERY_TIMEOUT 30)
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
