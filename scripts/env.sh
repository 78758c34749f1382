# Sourced by the other scripts: finds Python 3.12, keeps a virtual environment
# in .venv with the pinned tools, and builds and installs both modules into it.
# The build folder is kept, so a rebuild only compiles what changed.
set -euo pipefail
NIMBRA_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

nimbra_find_python() {
    local candidate
    for candidate in "${NIMBRA_PYTHON:-}" \
        "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12*/bin/python3.12 \
        /usr/local/bin/python3.12 /usr/bin/python3.12 "$(command -v python3.12 || true)"; do
        if [ -n "$candidate" ] && [ -x "$candidate" ] &&
            "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
            echo "$candidate"
            return 0
        fi
    done
    echo "Python 3.12 not found; set NIMBRA_PYTHON to its interpreter" >&2
    return 1
}

venv="$NIMBRA_ROOT/.venv"
if ! "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
    rm -rf "$venv"
    "$(nimbra_find_python)" -m venv "$venv"
fi
export PATH="$venv/bin:$PATH"
export PIP_DISABLE_PIP_VERSION_CHECK=1

stamp="$venv/.requirements"
if ! cmp -s "$NIMBRA_ROOT/requirements-dev.txt" "$stamp"; then
    echo "Installing the build and test tools into .venv ..." >&2
    python -m pip install -q -r "$NIMBRA_ROOT/requirements-dev.txt"
    cp "$NIMBRA_ROOT/requirements-dev.txt" "$stamp"
fi

echo "Building _drift and _render ..." >&2
python -m pip install -q --no-build-isolation --no-deps "$NIMBRA_ROOT"
