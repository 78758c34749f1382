#!/usr/bin/env bash
# bash scripts/tools.sh BUILD TARGETS [CMAKE_ARGUMENT...]: builds the native
# tools of tools/ named in TARGETS ("kernel_check bounds", or "all") with
# CMake into the folder BUILD, with the modules' own flags (the nimbra_flags
# target of CMakeLists.txt: the same optimisation, the same floating-point
# rules, warnings as errors). The other arguments go to CMake (a toolchain
# file for another platform, for example). Prints nothing but errors.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$1"
read -r -a targets <<<"$2"
shift 2
cmake_arguments=("$@")
set --                         # env.sh reads its arguments as extras to install
source "$root/scripts/env.sh"  # CMake and Ninja at their pinned versions
# quiet unless a step fails: then its output, which holds the compiler's errors
quietly() {
    local output
    output="$("$@" 2>&1)" || {
        echo "$output" >&2
        return 1
    }
}
quietly cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBRA_MODULES=OFF -DNIMBRA_TOOLS=ON \
    -DNIMBRA_WERROR=ON "${cmake_arguments[@]}"
quietly cmake --build "$build" --target "${targets[@]}"
