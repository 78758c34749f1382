#!/usr/bin/env bash
# The suite on free-threaded CPython 3.13, with the interpreter lock left as
# importing the modules leaves it: they declare that they run without it,
# and a test checks that it stayed off. The interpreter is built once from
# the CPython source of Debian 13's python3.13 package (the package
# archive's own, so nothing unchecked is run) and kept in the cache; its
# venv is .venv-3.13t, at the pins of constraints.txt less those that ship
# no free-threaded wheel, which its "# free-threaded:" lines replace. Extra
# arguments go to pytest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/lanes.sh

prefix="$nimbra_cache/python3.13t"
if [ ! -x "$prefix/bin/python3.13t" ]; then
    lane_apt build-essential libssl-dev zlib1g-dev libffi-dev
    tarball="$(lane_cpython_source)"
    src="$(mktemp -d)"
    echo "Building a free-threaded CPython 3.13 from it (once) ..." >&2
    tar -xf "$tarball" -C "$src"
    (
        cd "$src"/Python-3.13*/
        ./configure -q --disable-gil --prefix="$prefix" >/dev/null
        make -s -j"$(nproc)" >/dev/null 2>&1
        make -s install >/dev/null 2>&1
    )
    rm -rf "$src"
fi

venv="$root/.venv-3.13t"
mkdir -p "$root/build"
pins="$root/build/free-threaded-constraints.txt"
overrides="$(sed -n 's/^# free-threaded: //p' constraints.txt)"
{
    grep -viE "^($(cut -d= -f1 <<<"$overrides" | paste -sd'|'))==" constraints.txt
    echo "$overrides"
} >"$pins"
# The build requirements, the run-time dependencies and what the tests need
# (the type-checker's test skips: mypy has no free-threaded wheel).
requirements=(scikit-build-core pybind11 cmake ninja numpy scipy pandas pytest hypothesis)
if ! cmp -s "$pins" "$venv/.installed" 2>/dev/null; then
    rm -rf "$venv"
    "$prefix/bin/python3.13t" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --only-binary :all: -c "$pins" \
        "${requirements[@]}"
    cp "$pins" "$venv/.installed"
fi
export PATH="$venv/bin:$PATH"
nimbra_build "$root" 3.13t
python -c 'import sys; assert not sys._is_gil_enabled(), "the GIL is on before the modules are imported"'
python -m pytest -p no:cacheprovider -m "not accuracy" "$@"
