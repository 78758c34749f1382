#!/usr/bin/env bash
# Builds both modules in .venv and runs the test suite, then the same suite
# against an AddressSanitizer + UndefinedBehaviorSanitizer build with a leak
# check (scripts/sanitize.sh); NIMBRA_SANITIZE=0 skips that second run.
# Extra arguments go to pytest, in both runs.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$NIMBRA_ROOT"
python -m pytest "$@"
if [ "${NIMBRA_SANITIZE:-1}" != 0 ]; then
    bash scripts/sanitize.sh -q "$@"
fi
