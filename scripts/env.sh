# Sourced by the other scripts, with the extras of pyproject.toml they need
# as arguments (for example `source env.sh test lint`): finds the Python
# wanted (3.12 unless NIMBRA_PY says another, for example 3.13), keeps a
# virtual environment for it (.venv, or .venv-3.13 ...) with the build tools
# and those extras, and builds and installs both modules into it. The build
# folder (build/dev-3.12 ...) is kept and is not the one `pip install .`
# uses, so a rebuild only compiles what changed.
# shellcheck shell=bash
set -euo pipefail
NIMBRA_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
NIMBRA_PY="${NIMBRA_PY:-3.12}"
# Already done by the script that started this one (scripts/test.sh).
if [ "${NIMBRA_READY:-}" = "$NIMBRA_PY" ]; then return 0; fi

source "$NIMBRA_ROOT/scripts/python.sh"

if [ "$NIMBRA_PY" = 3.12 ]; then venv="$NIMBRA_ROOT/.venv"; else venv="$NIMBRA_ROOT/.venv-$NIMBRA_PY"; fi
stamp="$venv/.installed"
# What pyproject.toml asks for (the build requirements, cmake and ninja, the
# run-time dependencies and the extras named) at the versions constraints.txt
# pins, so that a fresh clone gets the tools the command last passed with.
# New pins make the environment anew: nothing installed before them stays.
constraints="$NIMBRA_ROOT/constraints.txt"
pins="constraints $(sha256sum <"$constraints" | cut -c1-16)"
if ! nimbra_is_wanted "$venv/bin/python" || ! grep -qx "$pins" "$stamp" 2>/dev/null; then
    rm -rf "$venv"
    "$(nimbra_find_python)" -m venv "$venv"
fi
export PATH="$venv/bin:$PATH"
export PIP_DISABLE_PIP_VERSION_CHECK=1

mapfile -t requirements < <(nimbra_requirements "$NIMBRA_ROOT/pyproject.toml" "$@")
wanted="$(printf '%s\n' "${requirements[@]}" "$pins" | sort -u)"
if [ -n "$(comm -23 <(echo "$wanted") <(sort -u "$stamp" 2>/dev/null || true))" ]; then
    echo "Installing into $(basename "$venv"): ${requirements[*]} (at the versions of constraints.txt)" >&2
    python -m pip install -q -c "$constraints" "${requirements[@]}"
    sort -u <(echo "$wanted") "$stamp" 2>/dev/null >"$stamp.new" || echo "$wanted" >"$stamp.new"
    mv "$stamp.new" "$stamp"
fi

nimbra_build "$NIMBRA_ROOT" "$NIMBRA_PY"
export NIMBRA_READY="$NIMBRA_PY"
