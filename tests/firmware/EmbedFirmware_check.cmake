# Checks cmake/EmbedFirmware.cmake on small images: the bytes, length and
# SHA-256 it writes (FIPS 180-2 vectors), the version text as a C string, the
# source of a driver without an image, and the settings it refuses.
#   cmake -DEMBED=<EmbedFirmware.cmake> -DWORK=<scratch dir> -P EmbedFirmware_check.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

function(embed out image version)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${out}" "-DIMAGE=${image}" "-DVERSION=${version}"
                          -P "${EMBED}"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  set(rc ${rc} PARENT_SCOPE)
endfunction()

function(expect_in file text)
  file(READ "${file}" content)
  string(FIND "${content}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${file} lacks: ${text}")
  endif()
endfunction()

file(WRITE "${WORK}/abc.bin" "abc")
embed("${WORK}/abc.cpp" "${WORK}/abc.bin" [[V"1\x]])
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "embedding abc failed")
endif()
expect_in("${WORK}/abc.cpp" "0x61,0x62,0x63,")
expect_in("${WORK}/abc.cpp" "    3,\n")
expect_in("${WORK}/abc.cpp" [["V\"1\\x",]])
expect_in("${WORK}/abc.cpp" "{0xba,0x78,0x16,0xbf,0x8f,0x01,0xcf,0xea,0x41,0x41,0x40,0xde,0x5d,0xae,0x22,0x23,0xb0,0x03,0x61,0xa3,0x96,0x17,0x7a,0x9c,0xb4,0x10,0xff,0x61,0xf2,0x00,0x15,0xad,}")

file(WRITE "${WORK}/empty.bin" "")
embed("${WORK}/empty.cpp" "${WORK}/empty.bin" "V0")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "embedding an empty image failed")
endif()
expect_in("${WORK}/empty.cpp" "    0,\n")
expect_in("${WORK}/empty.cpp" "{0xe3,0xb0,0xc4,0x42,")

embed("${WORK}/none.cpp" "" "")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a driver without an image failed")
endif()
expect_in("${WORK}/none.cpp" "return nullptr;")

# Refused: an image without its text, a text with a control character or
# longer than 127, a missing file. Nothing is written for them.
string(REPEAT "x" 128 long)
set(tab "V\t1")
foreach(case "abc.bin|" "abc.bin|${tab}" "abc.bin|${long}" "missing.bin|V1")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 image)
  list(LENGTH parts n)
  set(version "")
  if(n GREATER 1)
    list(GET parts 1 version)
  endif()
  embed("${WORK}/refused.cpp" "${WORK}/${image}" "${version}")
  if(rc EQUAL 0 OR EXISTS "${WORK}/refused.cpp")
    message(FATAL_ERROR "accepted: ${case}")
  endif()
endforeach()
message(STATUS "EmbedFirmware checks passed")
