# SPDX-License-Identifier: Apache-2.0
# Read by ctest in the cross build (see kestrun_discover_tests in tests/CMakeLists.txt): one
# CTest entry per case of the test program `program`, which runs through `launcher`. The list
# is made again whenever the program, its settings (`settings`) or this file are newer than
# it. A launcher that cannot start Wine
# (status 77) gives one entry for the whole program instead, and no list is kept, so that the
# cases are listed once Wine can run.
if(NOT EXISTS "${program}")
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
  return()
endif()
if(NOT EXISTS "${list_file}" OR NOT "${list_file}" IS_NEWER_THAN "${program}" OR
   NOT "${list_file}" IS_NEWER_THAN "${settings}" OR
   NOT "${list_file}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}")
  execute_process(COMMAND ${launcher} "${program}" --gtest_list_tests
                  WORKING_DIRECTORY "${working_dir}" TIMEOUT 300
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(status EQUAL 77)
    add_test(${target} ${launcher} "${program}")
    set_tests_properties(${target} PROPERTIES WORKING_DIRECTORY "${working_dir}" ${properties})
    return()
  endif()
  # The listing and the entries as gtest_discover_tests makes them natively.
  include("${gtest_script}")
  gtest_discover_tests_impl(
    TEST_EXECUTABLE "${program}"
    TEST_EXECUTOR "${launcher}"
    TEST_WORKING_DIR "${working_dir}"
    TEST_PROPERTIES "${properties}"
    TEST_PREFIX "${target}."
    NO_PRETTY_VALUES TRUE
    TEST_LIST "${target}_TESTS"
    CTEST_FILE "${list_file}"
    TEST_DISCOVERY_TIMEOUT 300)
endif()
include("${list_file}")
