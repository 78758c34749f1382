#!/usr/bin/env bash
# The test command's lane alongside the main one (scripts/test.sh starts it
# in a session of its own): the suite on Python 3.13 and the lowest versions,
# without vector code, on free-threaded Python, and the kernels built for
# other platforms. Writes the stage it is in to the file
# named first and ends each stage's output with the seconds it took; the
# other arguments go to every pytest run.
set -euo pipefail
stage_file="$1"
shift
cd "$(dirname "${BASH_SOURCE[0]}")/.."
run_stage() {
    local name="$1" start=$SECONDS
    shift
    echo "$name" >"$stage_file"
    "$@"
    echo "== $name took $((SECONDS - start)) s" >&2
}
run_stage versions bash scripts/versions.sh -q "$@"
run_stage scalar bash scripts/scalar.sh -q "$@"
run_stage free-threaded bash scripts/freethreaded.sh -q "$@"
run_stage platforms bash scripts/platforms.sh
