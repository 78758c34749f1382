# Sourced by env.sh, versions.sh and pins.sh: finds the Python wanted
# ($NIMBRA_PY) and lists what pyproject.toml asks the scripts to install.
# shellcheck shell=bash

# The lowest versions the suite is run with (scripts/versions.sh): the
# lower bounds of pyproject.toml.
# shellcheck disable=SC2034  # used by the scripts that source this one
nimbra_lowest=(numpy==1.26.0 scipy==1.11.3 pandas==2.2.0 pytest==8.0.0 hypothesis==6.100.0)

# nimbra_floor_constraints CONSTRAINTS: the pins less those of nimbra_lowest.
nimbra_floor_constraints() {
    grep -viE "^($(printf '%s\n' "${nimbra_lowest[@]}" | cut -d= -f1 | paste -sd'|'))==" "$1"
}

# Versions are named as 3.12, or 3.13t for a free-threaded build.
nimbra_is_wanted() {
    "$1" -c 'import sys, sysconfig
free = "t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""
sys.exit(f"{sys.version_info[0]}.{sys.version_info[1]}{free}" != sys.argv[1])' "$NIMBRA_PY" 2>/dev/null
}

# Where the platform lanes keep what they set up once (scripts/lanes.sh).
# shellcheck disable=SC2034  # used by the scripts that source this one
nimbra_cache="${NIMBRA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/nimbra-platforms}"

nimbra_find_python() {
    local candidate
    for candidate in "${NIMBRA_PYTHON:-}" \
        "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$NIMBRA_PY"*/bin/python"$NIMBRA_PY" \
        "$nimbra_cache/python$NIMBRA_PY/bin/python$NIMBRA_PY" \
        /usr/local/bin/python"$NIMBRA_PY" /usr/bin/python"$NIMBRA_PY" "$(command -v python"$NIMBRA_PY" || true)"; do
        if [ -n "$candidate" ] && [ -x "$candidate" ] && nimbra_is_wanted "$candidate"; then
            echo "$candidate"
            return 0
        fi
    done
    echo "Python $NIMBRA_PY not found; set NIMBRA_PYTHON to its interpreter" >&2
    return 1
}

# nimbra_requirements PYPROJECT EXTRA...: the build requirements, cmake and
# ninja, the run-time dependencies and the extras named, one a line, sorted.
nimbra_requirements() {
    "$(nimbra_find_python)" - "$@" <<'PY'
import sys, tomllib
project = tomllib.load(open(sys.argv[1], "rb"))
lines = project["build-system"]["requires"] + ["cmake>=3.24", "ninja>=1.11"] + project["project"]["dependencies"]
for extra in sys.argv[2:]:
    lines += project["project"]["optional-dependencies"][extra]
print("\n".join(sorted(set(lines))))
PY
}

# nimbra_build ROOT NAME: builds both modules with warnings as errors and
# installs them into the active environment, keeping the build folder
# build/dev-NAME so that a rebuild compiles only what changed.
nimbra_build() {
    echo "Building _drift and _render for Python $2 ..." >&2
    python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
        -C build-dir="$1/build/dev-$2" -C cmake.define.NIMBRA_WERROR=ON "$1"
}
