# Writes one ctest entry per GoogleTest suite of a test binary, run after each link: the cases of a
# suite share one process, the suites run side by side. A process per case spent more on starting
# the sanitized binary than on most cases.
#
# In: TEST_EXECUTABLE, CTEST_FILE, LABEL (besides "unit"), ENVIRONMENT (one NAME=value, optional).
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors
                RESULT_VARIABLE result
                TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests: ${result}\n${listing}${errors}")
endif()

set(properties "LABELS [==[unit;${LABEL}]==]")
if(ENVIRONMENT)
  string(APPEND properties " ENVIRONMENT [==[${ENVIRONMENT}]==]")
endif()

# A suite line has no leading blank and ends its name with a dot; a typed suite adds a comment.
string(REGEX MATCHALL "(^|\n)[^ \n#][^ \n]*\\." suites "${listing}")
set(script "")
foreach(match IN LISTS suites)
  string(STRIP "${match}" suite)
  string(REGEX REPLACE "\\.$" "" suite "${suite}")
  string(APPEND script
         "add_test([==[${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
         "set_tests_properties([==[${suite}]==] PROPERTIES ${properties})\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
