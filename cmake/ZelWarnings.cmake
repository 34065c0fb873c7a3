# Warnings are errors in the project's own code; third-party headers are
# pulled in as system includes so they do not trip them.
function(zel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 reports out-of-bounds copies inside libstdc++'s vector::insert at
    # -O2 that cannot happen (GCC PR 107852); the sanitizer builds check the
    # real bounds at run time.
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # The device library's variadic command calls end their named parameters
    # with the command-set enum; the x86-64 and AArch64 calling conventions
    # pass it as the int it promotes to, which is what va_start reads.
    target_compile_options(${target} PRIVATE -Wno-varargs)
  endif()
  if(ZEL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis under -fsanitize at -O2 reports uninitialised uses
    # inside libstdc++ (std::regex, std::function) that do not exist.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# Collects the .cpp/.c files below DIR (recursively) into OUT, leaving out
# any path that matches one of the EXCLUDE regular expressions.
function(zel_collect_sources OUT DIR)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${DIR}/*.cpp" "${DIR}/*.c")
  foreach(rx IN LISTS ARG_EXCLUDE)
    list(FILTER files EXCLUDE REGEX "${rx}")
  endforeach()
  set(${OUT} ${files} PARENT_SCOPE)
endfunction()
