# tessaro_warnings(<target> [TEST]): the warning set every target of ours
# compiles with. Tests skip -Wsign-conversion, which would bury their index
# arithmetic in casts.
function(tessaro_warnings target)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wold-style-cast -Wnon-virtual-dtor
    -Woverloaded-virtual -Wdouble-promotion -Wimplicit-fallthrough)
  if(NOT ARG_TEST)
    target_compile_options(${target} PRIVATE -Wsign-conversion)
  else()
    # g++ 12 at -O3 reports false positives inside libstdc++'s string and
    # vector code on the tests' aggregate tables and string building.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized -Wno-restrict)
    endif()
  endif()
  # Clang 20 or newer checks what the functions marked TESSARO_NONBLOCKING
  # call (core_engine/src/realtime.hpp). Not in tests, whose processors may
  # do anything.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 20 AND NOT ARG_TEST)
    target_compile_options(${target} PRIVATE -Wfunction-effects)
  endif()
  if(TESSARO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
