# Script mode, run after a test binary is linked: lists its tests and writes the ctest file that
# registers them. A unit binary registers one ctest test per suite ("Suite", run with
# --gtest_filter=Suite.*); an end-to-end binary one per test ("Suite.Test"). Under the
# sanitizers a test process costs a tenth of a second of processor time and more to start and
# to check for leaks at its exit, most unit tests far less to run: one process per unit test
# made the suite spend most of its time starting processes. End-to-end tests run for seconds
# each, mostly waiting on the programs they start, so they keep a process each and run side
# by side. Each entry's COST (the number of tests of a suite; 10 for an end-to-end test) lets a
# run without ctest's recorded times, as in a fresh clone, start the longer entries first.
#   -D EXECUTABLE=... -D CTEST_FILE=... -D PER=suite|test -D LABEL=... -D BUILD_DIR=...
#   -D WORKING_DIRECTORY=... [-D RESOURCE_LOCK=...]
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  RESULT_VARIABLE result OUTPUT_VARIABLE listing ERROR_VARIABLE errors TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${EXECUTABLE} failed (${result}):\n${errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(names)
set(current_suite "")
foreach(line IN LISTS lines)
  # Type and value parameters follow the name after "  # ".
  string(REGEX REPLACE " +#.*" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    set(current_suite "${CMAKE_MATCH_1}")
    if(PER STREQUAL "suite")
      list(APPEND names "${current_suite}")
      set(count_${current_suite} 0)
    endif()
  elseif(line MATCHES "^  ([^ ]+)$")
    if(PER STREQUAL "test")
      list(APPEND names "${current_suite}.${CMAKE_MATCH_1}")
    else()
      math(EXPR count_${current_suite} "${count_${current_suite}} + 1")
    endif()
  endif()
endforeach()

set(properties LABELS "${LABEL}" ENVIRONMENT "ZORV_BUILD_DIR=${BUILD_DIR}"
  # Every test of the entry skipped itself (it needs root, or a tool this machine lacks):
  # the tests' main (base/testing/test_main.cc) then ends with this code.
  SKIP_RETURN_CODE 77)
if(RESOURCE_LOCK)
  list(APPEND properties RESOURCE_LOCK "${RESOURCE_LOCK}")
endif()
set(content "")
foreach(name IN LISTS names)
  set(filter "${name}")
  if(PER STREQUAL "suite")
    set(filter "${name}.*")
  endif()
  string(APPEND content "add_test([=[${name}]=] [=[${EXECUTABLE}]=] [=[--gtest_filter=${filter}]=])\n")
  set(quoted)
  foreach(item IN LISTS properties)
    string(APPEND quoted " [=[${item}]=]")
  endforeach()
  set(cost 10)
  if(PER STREQUAL "suite")
    set(cost "${count_${name}}")
  endif()
  string(APPEND content "set_tests_properties([=[${name}]=] PROPERTIES${quoted}"
    " COST ${cost} WORKING_DIRECTORY [=[${WORKING_DIRECTORY}]=])\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${content}")
