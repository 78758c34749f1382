#!/usr/bin/env bash
# Builds both modules in .venv and runs the demonstration on simulated data.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh" demo
cd "$NIMBRA_ROOT"
exec python examples/demo.py "$@"
