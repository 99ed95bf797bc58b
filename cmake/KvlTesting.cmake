# kvl_add_test(NAME SOURCES src... LIBS lib... [LABELS l...] [ENV VAR=VALUE...] [TIMEOUT seconds])
# One GoogleTest executable registered with CTest case by case.
find_package(GTest REQUIRED)
include(GoogleTest)

# Every test has a time limit, so that a test that hangs fails the run within
# seconds instead of holding it for CTest's default of 25 minutes. A limit is
# about ten times the slowest run seen in any preset on a loaded machine with
# two tests at a time (the sanitizer builds are the slowest): 1.5 s for a test
# case gives KVL_TEST_TIMEOUT; the few that take longer (a program on a pty,
# the end-to-end scripts, the fuzz runs) give their own TIMEOUT where they are
# added.
set(KVL_TEST_TIMEOUT 15)

function(kvl_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(timeout ${KVL_TEST_TIMEOUT})
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  set(props TIMEOUT ${timeout})
  set(labels ${ARG_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    PROPERTIES LABELS "${labels}" ${props})
  if(ARG_ENV)
    kvl_set_discovered_environment(${name} "${ARG_ENV}")
  endif()
endfunction()

# Gives every test case that gtest_discover_tests finds in name the
# environment env (a list of VAR=VALUE). Passed through its PROPERTIES, a
# list is cut at its semicolons and only the first variable arrives, so a
# file that CTest reads after the discovered cases sets it whole.
function(kvl_set_discovered_environment name env)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
  file(WRITE ${file}
    "foreach(test IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT [==[${env}]==])\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
