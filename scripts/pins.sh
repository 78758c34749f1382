#!/usr/bin/env bash
# Moves the pins forward: installs what pyproject.toml asks for (the build
# requirements, cmake and ninja, the run-time dependencies and every extra)
# with no pins into a new virtual environment, and writes the versions pip
# chose to constraints.txt, which every other script installs from. Then run
# `bash scripts/test.sh` on a fresh clone and commit constraints.txt with
# whatever the new tools asked to change.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
NIMBRA_PY="${NIMBRA_PY:-3.12}"
export NIMBRA_PY
source scripts/python.sh
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$(nimbra_find_python)" -m venv "$work/venv"
mapfile -t requirements < <(nimbra_requirements "$root/pyproject.toml" test lint bench dask demo wheels)
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check "${requirements[@]}"
"$work/venv/bin/python" -m pip freeze --disable-pip-version-check --exclude-editable >"$work/main.txt"
# The lowest versions' run (scripts/versions.sh) needs a few more packages:
# their pins are added, the main environment's winning where both have one.
"$work/venv/bin/python" -m venv "$work/floor"
"$work/floor/bin/python" -m pip install -q --disable-pip-version-check -c <(nimbra_floor_constraints "$work/main.txt") \
    "${nimbra_lowest[@]}"
"$work/floor/bin/python" -m pip freeze --disable-pip-version-check | nimbra_floor_constraints /dev/stdin |
    grep -viFf <(cut -d= -f1 "$work/main.txt" | sed 's/$/==/') >"$work/floor.txt" || true
{
    echo "# Every tool and library the project's scripts install, at the version the test"
    echo "# command last passed with (written by scripts/pins.sh on $(date -u +%Y-%m-%d), Python $NIMBRA_PY)."
    echo "# The package's own dependencies in pyproject.toml stay ranges; this file only"
    echo "# fixes what the scripts' virtual environments get."
    cat "$work/main.txt" "$work/floor.txt" | LC_ALL=C sort -f
    # Kept as they were: the free-threaded lane's own pins, moved by hand.
    grep -B2 -m1 '^# free-threaded: ' constraints.txt | grep -v '^# free-threaded: ' || true
    grep '^# free-threaded: ' constraints.txt || true
} >"$work/constraints.txt"
mv "$work/constraints.txt" constraints.txt
echo "constraints.txt: $(grep -c '==' constraints.txt) pins" >&2
