# One CTest test per GoogleTest suite (the program run with
# --gtest_filter=Suite.*) rather than one per case: a test program under the
# sanitizers spends most of a second starting and stopping (registering its
# globals, its cases, the leak check at exit), which one process per case
# paid several thousand times.
#
#   zel_gtest_suites(target [PER_CASE] [TEST_PREFIX prefix] [CASE_TIMEOUT seconds]
#                    [MAX_TIMEOUT seconds] [PROPERTIES name value ...]
#                    [THREADS suite ...] [SPLIT suite ...])
#
# After every build the program's --gtest_list_tests output is kept beside it
# (<target>_gtest_list.txt); CTest reads it and adds the suites' tests. Each
# suite may take CASE_TIMEOUT (default 300) seconds per case, at most
# MAX_TIMEOUT (default 900) in all. PER_CASE keeps one test per case, for
# programs whose cases each run for many seconds (they then run side by side);
# SPLIT does so for the suites it names alone.
# Property values must not contain a semicolon. The suites named after
# THREADS (as GoogleTest lists them, "Prefix/Suite" for a parameterised one)
# also get the label threads: they run more than one thread on the driver's
# objects, and the ThreadSanitizer build runs them (ZEL_SANITIZE_THREAD).
function(zel_gtest_suites target)
  cmake_parse_arguments(ARG "PER_CASE" "TEST_PREFIX;CASE_TIMEOUT;MAX_TIMEOUT" "PROPERTIES;THREADS;SPLIT" ${ARGN})
  if(NOT ARG_CASE_TIMEOUT)
    set(ARG_CASE_TIMEOUT 300)
  endif()
  if(NOT ARG_MAX_TIMEOUT)
    set(ARG_MAX_TIMEOUT 900)
  endif()
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_gtest_list.txt)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${target}> -D OUT=${list_file}
      -P ${ZEL_GTEST_LIST_SCRIPT}
    VERBATIM)
  set(props)
  foreach(p IN LISTS ARG_PROPERTIES)
    string(APPEND props " [==[${p}]==]")
  endforeach()
  # A threaded suite's labels: those PROPERTIES give, and threads.
  set(thread_labels threads)
  set(key)
  foreach(p IN LISTS ARG_PROPERTIES)
    if(key STREQUAL "LABELS")
      set(thread_labels "${p},threads")
    endif()
    set(key "${p}")
  endforeach()
  string(REPLACE "," ";" thread_labels "${thread_labels}")
  string(REPLACE ";" " " threads "${ARG_THREADS}")
  set(label_threads "    list(FIND _zel_threads \"\${_zel_suite}\" _zel_at)
    if(NOT _zel_at EQUAL -1)
      set_tests_properties(\"\${_zel_name}\" PROPERTIES LABELS [==[${thread_labels}]==])
    endif()
")
  set(per_case)
  set(per_case_end)
  string(REPLACE ";" " " split "${ARG_SPLIT}")
  if(ARG_PER_CASE OR ARG_SPLIT)
    set(per_case_if "")
    if(NOT ARG_PER_CASE)
      set(per_case_if "    list(FIND _zel_split \"\${_zel_suite}\" _zel_at)
    if(_zel_at EQUAL -1)
      continue()
    endif()
")
    endif()
    set(per_case "${per_case_if}    set(_zel_name \"${ARG_TEST_PREFIX}\${_zel_suite}.\${_zel_case}\")
    add_test(\"\${_zel_name}\" [==[$<TARGET_FILE:${target}>]==] \"--gtest_filter=\${_zel_suite}.\${_zel_case}\")
    set_tests_properties(\"\${_zel_name}\" PROPERTIES WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]
      TIMEOUT ${ARG_CASE_TIMEOUT}${props})
${label_threads}")
    if(ARG_PER_CASE)
      set(per_case_end "return()\n")
    endif()
  endif()
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(_zel_list [==[${list_file}]==])
set(_zel_threads ${threads})
set(_zel_split ${split})
if(NOT EXISTS \"\${_zel_list}\")
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
  return()
endif()
file(STRINGS \"\${_zel_list}\" _zel_lines ENCODING UTF-8)
set(_zel_suites)
foreach(_zel_line IN LISTS _zel_lines)
  if(_zel_line MATCHES \"^([^ #][^ ]*)\\\\.\")
    set(_zel_suite \"\${CMAKE_MATCH_1}\")
    list(APPEND _zel_suites \"\${_zel_suite}\")
    set(\"_zel_n_\${_zel_suite}\" 0)
  elseif(_zel_line MATCHES \"^  ([A-Za-z0-9_/]+)\")
    set(_zel_case \"\${CMAKE_MATCH_1}\")
    if(_zel_case MATCHES \"^DISABLED_\")
      continue()
    endif()
    math(EXPR \"_zel_n_\${_zel_suite}\" \"\${_zel_n_\${_zel_suite}} + 1\")
${per_case}  endif()
endforeach()
${per_case_end}foreach(_zel_suite IN LISTS _zel_suites)
  set(_zel_n \"\${_zel_n_\${_zel_suite}}\")
  list(FIND _zel_split \"\${_zel_suite}\" _zel_at)
  if(_zel_n EQUAL 0 OR NOT _zel_at EQUAL -1)
    continue()
  endif()
  math(EXPR _zel_timeout \"60 + ${ARG_CASE_TIMEOUT} * \${_zel_n}\")
  if(_zel_timeout GREATER ${ARG_MAX_TIMEOUT})
    set(_zel_timeout ${ARG_MAX_TIMEOUT})
  endif()
  set(_zel_name \"${ARG_TEST_PREFIX}\${_zel_suite}\")
  add_test(\"\${_zel_name}\" [==[$<TARGET_FILE:${target}>]==] \"--gtest_filter=\${_zel_suite}.*\")
  set_tests_properties(\"\${_zel_name}\" PROPERTIES WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]
    TIMEOUT \${_zel_timeout}${props})
${label_threads}endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
set(ZEL_GTEST_LIST_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/ZelGTestList.cmake)
