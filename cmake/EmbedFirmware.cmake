# Writes the C++ source of the firmware image built into a driver: the image
# bytes, their length, the version text and the SHA-256 of the bytes taken
# now, at build time. Run with cmake -P:
#
#   -DOUTPUT=file.cpp            the source to write (rewritten only when it changes)
#   -DIMAGE=path                 the image file; empty: the driver carries no image
#   -DVERSION=text               the image's version text (required with an image)
#
# The source defines T7410Firmware_BuiltIn() (src/firmware/FirmwareImage.h).
cmake_minimum_required(VERSION 3.25)

if(NOT OUTPUT)
  message(FATAL_ERROR "EmbedFirmware: OUTPUT is required")
endif()

set(head "// Generated at build time by cmake/EmbedFirmware.cmake; do not edit.\n#include \"firmware/FirmwareImage.h\"\n\n")

if("${IMAGE}" STREQUAL "")
  string(APPEND head "// This driver carries no firmware image.\n")
  string(APPEND head "extern \"C\" const _T7410FirmwareImage *T7410Firmware_BuiltIn(void)\n{\n    return nullptr;\n}\n")
  set(content "${head}")
else()
  if(NOT EXISTS "${IMAGE}" OR IS_DIRECTORY "${IMAGE}")
    message(FATAL_ERROR "EmbedFirmware: no image file ${IMAGE}")
  endif()
  # The text goes into a C string: printable ASCII only, 1 to 127 characters
  # (the device information's firmware text field holds 127).
  string(LENGTH "${VERSION}" textLength)
  if(textLength EQUAL 0 OR textLength GREATER 127 OR NOT "${VERSION}" MATCHES "^[ -~]+$")
    message(FATAL_ERROR "EmbedFirmware: the version text must be 1 to 127 printable characters")
  endif()
  string(REPLACE "\\" "\\\\" text "${VERSION}")
  string(REPLACE "\"" "\\\"" text "${text}")

  file(SIZE "${IMAGE}" size)
  file(SHA256 "${IMAGE}" digest)
  file(READ "${IMAGE}" hex HEX)
  # 16 bytes a line.
  string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])"
         "\\1\n" lines "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${lines}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," digestBytes "${digest}")
  if(size EQUAL 0)
    set(bytes "0")
  endif()
  get_filename_component(name "${IMAGE}" NAME)

  string(APPEND head "// Image: ${name}, ${size} bytes, SHA-256 ${digest}.\nnamespace\n{\n\n")
  string(APPEND head "const uint8_t kImage[] = {\n${bytes}};\n\n")
  string(APPEND head "const _T7410FirmwareImage kBuiltIn = {\n    kImage,\n    ${size},\n    \"${text}\",\n    {${digestBytes}},\n};\n\n} // namespace\n\n")
  string(APPEND head "extern \"C\" const _T7410FirmwareImage *T7410Firmware_BuiltIn(void)\n{\n    return &kBuiltIn;\n}\n")
  set(content "${head}")
endif()

file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
