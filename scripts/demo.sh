#!/usr/bin/env bash
# Builds both modules in .venv and runs the demonstration on simulated data.
# With --dask it also installs the [dask] extra, for the run on a local cluster.
set -euo pipefail
extras=(demo)
for arg in "$@"; do
    if [ "$arg" = --dask ]; then extras+=(dask); fi
done
source "$(dirname "${BASH_SOURCE[0]}")/env.sh" "${extras[@]}"
cd "$NIMBRA_ROOT"
exec python examples/demo.py "$@"
