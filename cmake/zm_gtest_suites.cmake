# Writes a CTest file that runs a GoogleTest program one suite to a process
# (--gtest_filter=SUITE.*), for the builds whose programs run under an
# emulator, where each process start costs as much as many a test. Run as a
# script after the program is linked (tests/CMakeLists.txt):
#   TEST_EXECUTABLE  the program
#   TEST_EXECUTOR    the emulator's command line (a list)
#   TEST_WORKING_DIR where the tests run
#   TEST_PREFIX      the program's name: each test is called PREFIX:SUITE
#   TEST_PROPERTIES  the properties of one test (a list); its TIMEOUT is each
#                    test's own limit, and a suite's is their sum
#   CTEST_FILE       the file written
# The suites and their sizes are the program's own list (--zm_list_suites of
# tests/support/zm_gtest_main.cpp), and each suite runs under that main's
# --zm_supervise: the suite fails when its process ends before every test
# of it has reported (a test that calls exit(0) would otherwise end it with
# status 0 and hide the tests after it), and a test that runs past its own
# limit is named and its process stopped.
# A suite whose every test skipped ends with status 77 (tests/support's main),
# which CTest reports as skipped; a suite of which some tests ran passes or
# fails by those.

execute_process(
  COMMAND ${TEST_EXECUTOR} "${TEST_EXECUTABLE}" --zm_list_suites
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT 120
  OUTPUT_VARIABLE output
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "listing the suites of ${TEST_EXECUTABLE} failed (${result}):\n${output}")
endif()

# A test's own limit: the last TIMEOUT among the properties.
set(limit 600)
set(properties "")
set(take_limit FALSE)
foreach(item IN LISTS TEST_PROPERTIES)
  if(item STREQUAL "")
    continue()
  elseif(take_limit)
    set(limit ${item})
    set(take_limit FALSE)
  elseif(item STREQUAL "TIMEOUT")
    set(take_limit TRUE)
  else()
    list(APPEND properties "${item}")
  endif()
endforeach()

# The suites in their order, and how many tests each has: the program
# prints "SUITE COUNT" a line (tests/support/zm_gtest_main.cpp). Suite names
# are C++ names joined by "/", so no line holds a character that a CMake list
# would take apart; any other line stops the build rather than lose suites.
string(REGEX REPLACE "\n$" "" output "${output}")
string(REPLACE "\n" ";" lines "${output}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+) ([1-9][0-9]*)$")
    list(APPEND suites "${CMAKE_MATCH_1}")
    set(count_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  else()
    message(FATAL_ERROR "${TEST_EXECUTABLE} --zm_list_suites printed a line that is not \"SUITE COUNT\": '${line}'")
  endif()
endforeach()

set(script "")
foreach(suite IN LISTS suites)
  # The program stops a test that runs past its own limit and names it;
  # CTest's limit for the whole suite comes after that.
  math(EXPR seconds "${limit} * ${count_${suite}} + 120")
  set(command "")
  foreach(word IN LISTS TEST_EXECUTOR ITEMS "${TEST_EXECUTABLE}" "--gtest_filter=${suite}.*"
                                             "--zm_supervise=${count_${suite}}:${limit}")
    string(APPEND command " [==[${word}]==]")
  endforeach()
  string(APPEND script "add_test([==[${TEST_PREFIX}:${suite}]==]${command})\n")
  string(APPEND script "set_tests_properties([==[${TEST_PREFIX}:${suite}]==] PROPERTIES"
                       " WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==] SKIP_RETURN_CODE 77 TIMEOUT ${seconds}")
  foreach(item IN LISTS properties)
    string(APPEND script " [==[${item}]==]")
  endforeach()
  string(APPEND script ")\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
