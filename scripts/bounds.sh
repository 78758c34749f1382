#!/usr/bin/env bash
# Times, alone, steps that bound some benchmark rows (tools/bounds.cpp): the
# erf of R2's window edges, R1c's colour reads in tile order, the least
# work of R1's binning, tile by tile or counted, and D1's exponentials and
# gradient updates. Not part of the test command; about half a minute.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/build/tools"
mkdir -p "$out"
"${CXX:-c++}" -std=c++20 -O2 -march=x86-64-v2 -ffp-contract=off -Wall -Wextra -Wconversion -Wsign-conversion \
    "$root/tools/bounds.cpp" -o "$out/bounds"
"$out/bounds"
