# Runs a benchmark program once with an empty temporary directory of its own
# and fails when a "zel-bench-*" folder is left in it afterwards.
# -DBENCH=program -DWORK=directory
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(ENV{TMPDIR} "${WORK}")
execute_process(COMMAND "${BENCH}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${BENCH} failed (${rc}):\n${out}")
endif()
file(GLOB left RELATIVE "${WORK}" "${WORK}/zel-bench-*")
if(left)
  message(FATAL_ERROR "left behind in ${WORK}: ${left}")
endif()
file(REMOVE_RECURSE "${WORK}")
