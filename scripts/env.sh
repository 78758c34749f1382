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

nimbra_is_wanted() {
    "$1" -c 'import sys; sys.exit(f"{sys.version_info[0]}.{sys.version_info[1]}" != sys.argv[1])' "$NIMBRA_PY" \
        2>/dev/null
}

nimbra_find_python() {
    local candidate
    for candidate in "${NIMBRA_PYTHON:-}" \
        "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$NIMBRA_PY"*/bin/python"$NIMBRA_PY" \
        /usr/local/bin/python"$NIMBRA_PY" /usr/bin/python"$NIMBRA_PY" "$(command -v python"$NIMBRA_PY" || true)"; do
        if [ -n "$candidate" ] && [ -x "$candidate" ] && nimbra_is_wanted "$candidate"; then
            echo "$candidate"
            return 0
        fi
    done
    echo "Python $NIMBRA_PY not found; set NIMBRA_PYTHON to its interpreter" >&2
    return 1
}

if [ "$NIMBRA_PY" = 3.12 ]; then venv="$NIMBRA_ROOT/.venv"; else venv="$NIMBRA_ROOT/.venv-$NIMBRA_PY"; fi
if ! nimbra_is_wanted "$venv/bin/python"; then
    rm -rf "$venv"
    "$(nimbra_find_python)" -m venv "$venv"
fi
export PATH="$venv/bin:$PATH"
export PIP_DISABLE_PIP_VERSION_CHECK=1

# What pyproject.toml asks for: the build requirements, cmake and ninja, the
# run-time dependencies and the extras named; installed when any is missing.
wanted="$(python - "$NIMBRA_ROOT/pyproject.toml" "$@" <<'EOF'
import sys, tomllib
project = tomllib.load(open(sys.argv[1], "rb"))
lines = project["build-system"]["requires"] + ["cmake>=3.24", "ninja>=1.11"] + project["project"]["dependencies"]
for extra in sys.argv[2:]:
    lines += project["project"]["optional-dependencies"][extra]
print("\n".join(sorted(set(lines))))
EOF
)"
stamp="$venv/.installed"
if [ -n "$(comm -23 <(echo "$wanted") <(sort -u "$stamp" 2>/dev/null || true))" ]; then
    echo "Installing into $(basename "$venv"): $(echo "$wanted" | tr '\n' ' ')" >&2
    mapfile -t requirements <<<"$wanted"
    python -m pip install -q "${requirements[@]}"
    sort -u <(echo "$wanted") "$stamp" 2>/dev/null > "$stamp.new" || echo "$wanted" > "$stamp.new"
    mv "$stamp.new" "$stamp"
fi

echo "Building _drift and _render for Python $NIMBRA_PY ..." >&2
python -m pip install -q --no-build-isolation --no-deps -C build-dir="$NIMBRA_ROOT/build/dev-$NIMBRA_PY" \
    -C cmake.define.NIMBRA_WERROR=ON "$NIMBRA_ROOT"
export NIMBRA_READY="$NIMBRA_PY"
