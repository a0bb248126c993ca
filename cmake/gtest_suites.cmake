# Run by ctest before the tests (a TEST_INCLUDE_FILES entry written by
# fw_suite_tests): lists the cases of the test program `exe` and adds one
# test per suite, <name>.<Suite>, running that suite's cases in one process.
# A failing case fails its suite's test, and the output names it. Each test's
# TIMEOUT is the per-case limit `case_timeout` times its number of cases.
# Set before inclusion: name, exe, case_timeout, props (further properties).
if(NOT EXISTS "${exe}")
  add_test("${name}_NOT_BUILT" "${exe}")
  return()
endif()
execute_process(COMMAND "${exe}" --gtest_list_tests OUTPUT_VARIABLE listing
                RESULT_VARIABLE rc TIMEOUT 30)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${exe} --gtest_list_tests failed (${rc}):\n${listing}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND DEFINED suite)
    math(EXPR cases_${suite} "${cases_${suite}} + 1")
  endif()
endforeach()
foreach(suite IN LISTS suites)
  math(EXPR limit "${case_timeout} * ${cases_${suite}}")
  add_test("${name}.${suite}" "${exe}" "--gtest_filter=${suite}.*")
  set_tests_properties("${name}.${suite}" PROPERTIES TIMEOUT ${limit} ${props})
endforeach()
