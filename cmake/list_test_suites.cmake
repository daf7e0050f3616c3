# Lists a GoogleTest program's suites and writes one add_test per suite to OUTPUT (see
# QuillbeamTestSuites.cmake). Run with cmake -P.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" EXCLUDE "${EXCLUDE}")
string(REPLACE "," ";" ENVIRONMENT "${ENVIRONMENT}")
set(json "${OUTPUT}.json")
file(REMOVE "${json}")
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests "--gtest_output=json:${json}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 120)
if(NOT status EQUAL 0 OR NOT EXISTS "${json}")
  message(FATAL_ERROR "Listing the tests of ${PROGRAM} failed (${status}):\n${out}")
endif()
file(READ "${json}" listing)

# A suite's label follows the file that defines it (its path below tests/): the first rule that matches.
set(label_rules
  "^chaos/chaos_short_test"                                        chaos
  "^(integration|devserver)/|_devserver_test\\.cpp$|^chaos/printer_" integration
  "^ui/"                                                           ui
  "^desktop/"                                                      desktop
  "^system/"                                                       system)
function(label_for file out)
  # The file may be absolute or, compiled through ccache with a base folder, relative to the build folder.
  string(REGEX REPLACE "^.*tests/" "" relative "${file}")
  set(rules ${label_rules})
  while(rules)
    list(POP_FRONT rules pattern label)
    if(relative MATCHES "${pattern}")
      set(${out} ${label} PARENT_SCOPE)
      return()
    endif()
  endwhile()
  set(${out} unit PARENT_SCOPE)
endfunction()

set(script "")
string(JSON suite_count LENGTH "${listing}" testsuites)
math(EXPR last "${suite_count} - 1")
foreach(i RANGE ${last})
  string(JSON suite GET "${listing}" testsuites ${i} name)
  if(suite IN_LIST EXCLUDE)
    continue()
  endif()
  if(LABEL)
    set(label ${LABEL})
  else()
    string(JSON file GET "${listing}" testsuites ${i} testsuite 0 file)
    label_for("${file}" label)
  endif()
  set(name "${PREFIX}${suite}")
  string(APPEND script "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n")
  string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES LABELS ${label} TIMEOUT ${TIMEOUT}")
  if(ENVIRONMENT)
    string(APPEND script " ENVIRONMENT")
    foreach(variable IN LISTS ENVIRONMENT)
      string(APPEND script " [==[${variable}]==]")
    endforeach()
  endif()
  string(APPEND script ")\n")
endforeach()
file(WRITE "${OUTPUT}" "${script}")
