# One CTest test per GoogleTest suite instead of one per case: a suite's cases share one process (and one
# Qt application, one QML engine), which saves hundreds of process starts under the sanitizers.
#
# Each suite is labelled by the folder of the file that defines it (tests/<folder>/...), so tiers can be
# picked with `ctest -L`. The suites are listed when ctest starts, from the built program, as
# gtest_discover_tests does in its PRE_TEST mode.
#
#   quillbeam_add_test_suites(TARGET
#     [PREFIX name.]              prepended to every suite's test name
#     [LABEL label]               one label for every suite instead of the folder's
#     [TIMEOUT seconds]           per suite (default 300)
#     [EXCLUDE suite...]          suites run elsewhere (e.g. under a private bus)
#     [ENVIRONMENT VAR=value...])
set(QUILLBEAM_LIST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/list_test_suites.cmake)

function(quillbeam_add_test_suites target)
  cmake_parse_arguments(arg "" "PREFIX;LABEL;TIMEOUT" "EXCLUDE;ENVIRONMENT" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  set(suites_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  # Lists cross the command line joined by commas.
  string(REPLACE ";" "," environment "${arg_ENVIRONMENT}")
  string(REPLACE ";" "," exclude "${arg_EXCLUDE}")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(program \"$<TARGET_FILE:${target}>\")
if(NOT EXISTS \"${suites_file}\" OR \"\${program}\" IS_NEWER_THAN \"${suites_file}\")
  execute_process(COMMAND \"${CMAKE_COMMAND}\"
    -D \"PROGRAM=\${program}\" -D \"OUTPUT=${suites_file}\"
    -D \"PREFIX=${arg_PREFIX}\" -D \"LABEL=${arg_LABEL}\" -D \"TIMEOUT=${arg_TIMEOUT}\"
    -D \"EXCLUDE=${exclude}\" -D \"ENVIRONMENT=${environment}\"
    -P \"${QUILLBEAM_LIST_SUITES_SCRIPT}\" RESULT_VARIABLE listed)
  if(NOT listed EQUAL 0)
    file(REMOVE \"${suites_file}\")
    add_test(${target}.listing_failed \"${CMAKE_COMMAND}\" -E false)
  endif()
endif()
if(EXISTS \"${suites_file}\")
  include(\"${suites_file}\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
