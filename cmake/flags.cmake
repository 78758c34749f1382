# The compile flags of everything native in this project, for each kind of
# compiler: included by CMakeLists.txt (the nimbra_flags target that the
# modules and the tools link), and printed for a build CMake does not drive
# (scripts/platforms.sh's Zig toolchain for macOS) when run as a script:
#   cmake -DCOMPILER=Clang -DPROCESSOR=x86_64 -DWERROR=ON -P cmake/flags.cmake
#
# Results are compared bit for bit, so each compiler is held to the same
# rules: every product is rounded before its sum (no contraction into fused
# multiply-add, whatever the target allows), no fast-math, and no call may
# raise a floating-point trap that the scalar maths would not.
#   GCC:   -ffp-contract=off -fno-fast-math; it keeps to traps by default
#          (-ftrapping-math).
#   Clang: the same, and -ffp-exception-behavior=maytrap, else it may turn a
#          quiet compare into a signalling one or compute lanes a mask leaves
#          out.
#   MSVC:  /fp:precise, which contracts nothing from Visual Studio 2022 on
#          (no /fp:contract, no /fp:fast), and /fp:except for the traps.
# The x86-64 baseline is x86-64-v2 (SSE4.2 and POPCNT, every x86-64
# processor since 2009) for every compiler; the wheels' x86_64 and AMD64
# tags do not say so, so the modules check it at import.

# nimbra_compile_flags(OUT COMPILER PROCESSOR WERROR): COMPILER is MSVC
# (cl and clang-cl), Clang or GNU; PROCESSOR as CMAKE_SYSTEM_PROCESSOR says it.
function(nimbra_compile_flags out compiler processor werror)
  set(x86_64 OFF)
  if(processor MATCHES "^(x86_64|AMD64|amd64)$")
    set(x86_64 ON)
  endif()
  if(compiler STREQUAL "MSVC")
    # C4324 reports the padding an alignas asks for, which is its purpose here.
    set(flags /W4 /wd4324 /permissive- /Zc:__cplusplus /utf-8 /fp:precise /fp:except)
    if(x86_64)
      list(APPEND flags /arch:SSE4.2)
    endif()
    if(werror)
      list(APPEND flags /WX)
    endif()
  else()
    set(flags -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -ffp-contract=off -fno-fast-math)
    if(compiler STREQUAL "Clang")
      list(APPEND flags -ffp-exception-behavior=maytrap)
    endif()
    if(x86_64)
      list(APPEND flags -march=x86-64-v2)
    endif()
    if(werror)
      list(APPEND flags -Werror)
    endif()
  endif()
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

# As a script: the flags, one a line, with what a CMake Release build adds
# (the standard, the optimisation, threads).
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  nimbra_compile_flags(flags "${COMPILER}" "${PROCESSOR}" "${WERROR}")
  if(NOT COMPILER STREQUAL "MSVC")
    list(PREPEND flags -std=c++20 -O3 -DNDEBUG -pthread)
  endif()
  foreach(flag IN LISTS flags)
    message(NOTICE "${flag}")
  endforeach()
endif()
