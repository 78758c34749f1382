#!/usr/bin/env bash
# Builds both modules in .venv and runs the test suite; extra arguments go to pytest.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$NIMBRA_ROOT"
exec python -m pytest "$@"
