# Writes the case list of the test program EXE (--gtest_list_tests) to OUT,
# through a temporary name so that a failed listing leaves no half list.
execute_process(COMMAND ${EXE} --gtest_list_tests
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "listing the cases of ${EXE} failed (${rc}):\n${err}")
endif()
file(WRITE ${OUT}.tmp "${out}")
file(RENAME ${OUT}.tmp ${OUT})
