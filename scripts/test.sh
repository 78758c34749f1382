#!/usr/bin/env bash
# Builds both modules in .venv and runs the test suite; then the numerics
# tests against a build without vector code (scripts/scalar.sh); then the
# whole suite against an AddressSanitizer + UndefinedBehaviorSanitizer build
# with a leak check (scripts/sanitize.sh; NIMBRA_SANITIZE=0 skips it).
# Extra arguments go to pytest, in every run.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$NIMBRA_ROOT"
python -m pytest "$@"
bash scripts/scalar.sh -q "$@"
if [ "${NIMBRA_SANITIZE:-1}" != 0 ]; then
    bash scripts/sanitize.sh -q "$@"
fi
