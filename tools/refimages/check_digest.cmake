# cmake -DFILE=<generated file> -DDIGEST=<file holding its SHA-256> -P check_digest.cmake
# Fails when the generated file's SHA-256 differs from the recorded one.
file(SHA256 "${FILE}" have)
file(STRINGS "${DIGEST}" want LIMIT_COUNT 1 REGEX "^[0-9a-f]+")
string(REGEX MATCH "^[0-9a-f]+" want "${want}")
if(NOT have STREQUAL want)
  message(FATAL_ERROR "${FILE}: SHA-256 ${have}, recorded ${want} in ${DIGEST}; "
    "if the reference images were meant to change, record the new digest")
endif()
