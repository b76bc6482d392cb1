# Writes a CTest file that runs a GoogleTest program one suite to a process
# (--gtest_filter=SUITE.*), for the builds whose programs run under an
# emulator, where each process start costs as much as many a test. Run as a
# script after the program is linked (tests/CMakeLists.txt):
#   TEST_EXECUTABLE  the program
#   TEST_EXECUTOR    the emulator's command line (a list)
#   TEST_WORKING_DIR where the tests run
#   TEST_PREFIX      the program's name: each test is called PREFIX:SUITE
#   TEST_PROPERTIES  the properties of one test (a list); its TIMEOUT is given
#                    to a suite once for each of its tests
#   CTEST_FILE       the file written
# A suite whose every test skipped ends with status 77 (tests/support's main),
# which CTest reports as skipped; a suite of which some tests ran passes or
# fails by those.

execute_process(
  COMMAND ${TEST_EXECUTOR} "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT 120
  OUTPUT_VARIABLE output
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${output}")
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

# The suites in their order, and how many tests each has. A suite line has
# no indent ("Suite." or "Prefix/Suite/0.  # TypeParam = ..."); its tests
# follow indented. Test texts may hold any character, so only the count of
# indented lines is taken from them.
string(REPLACE ";" "," output "${output}")
string(REPLACE "\n" ";" lines "${output}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[^ ]" AND line MATCHES "\\.( +#.*)?$")
    string(REGEX REPLACE "\\.( +#.*)?$" "" suite "${line}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND DEFINED suite)
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()

set(script "")
foreach(suite IN LISTS suites)
  math(EXPR seconds "${limit} * ${count_${suite}}")
  set(command "")
  foreach(word IN LISTS TEST_EXECUTOR ITEMS "${TEST_EXECUTABLE}" "--gtest_filter=${suite}.*")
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
