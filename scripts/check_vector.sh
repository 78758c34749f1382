#!/usr/bin/env bash
# Compares the vector exp and erff with the platform's scalar routines value
# by value, bits and floating-point flags: a billion exp arguments (about a
# minute) and all 2^32 floats for erff (a few minutes). Not part of the test
# command; run it after touching vector/ or on a new platform.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/build/tools"
bash "$root/scripts/tools.sh" "$out" "check_vector_exp check_vector_erf"
for tool in check_vector_exp check_vector_erf; do
    echo "$tool:"
    "$out/$tool"
done
