"""The force switch and the report of the vector code: NIMBRA_VECTOR names
the best candidate the block functions may use, __vector__ says which each
one chose, and a name that is unknown, or that this processor or build does
not support, stops the import with a clear message. (scripts/candidates.sh
runs the bit-exact numerics once per candidate the processor supports.)"""

import ast
import os
import subprocess
import sys

import _drift
import _render
import pytest

CANDIDATES = ["scalar", "sse41", "avx2", "avx512"]
# Each block function's table, best first: a forced ceiling makes each take
# the first of its candidates at or below it (the self-checks pass on any
# sound processor).
TABLES = {
    "exp": ["avx512", "avx2", "scalar"],
    "pair_rows": ["avx2", "scalar"],
    "erf": ["avx512", "avx2", "scalar"],
    "pixels": ["avx512", "avx2", "sse41", "scalar"],
    "tiles": ["avx512", "avx2", "sse41", "scalar"],
    "window_rows": ["avx512", "scalar"],
    "band_test": ["avx512", "scalar"],
}
REPORT = "import _drift, _render; print(sorted({**_drift.__vector__, **_render.__vector__}.items()))"


def imported_with(name):
    env = dict(os.environ, NIMBRA_VECTOR=name)
    return subprocess.run([sys.executable, "-c", REPORT], env=env, capture_output=True, text=True)


@pytest.mark.parametrize("name", CANDIDATES)
def test_a_forced_candidate_caps_every_choice(name):
    run = imported_with(name)
    if run.returncode != 0:
        assert run.stderr.strip().splitlines()[-1] == (
            "ImportError: NIMBRA_VECTOR names a candidate this processor or build does not support"
        )
        pytest.skip(f"{name} not supported here")
    report = dict(ast.literal_eval(run.stdout))  # a list of (function, candidate) pairs
    ceiling = CANDIDATES.index(name)
    want = {f: next(c for c in table if CANDIDATES.index(c) <= ceiling) for f, table in TABLES.items()}
    assert report == want


def test_an_unknown_candidate_is_refused():
    run = imported_with("avx9000")
    assert run.returncode != 0
    assert run.stderr.strip().splitlines()[-1] == "ImportError: NIMBRA_VECTOR must be scalar, sse41, avx2 or avx512"


def test_the_modules_run_the_candidate_asked_for():
    # In the candidates lane each run asks for one; elsewhere the best.
    asked = os.environ.get("NIMBRA_VECTOR")
    used = {c for module in (_drift, _render) for c in module.__vector__.values()}
    if asked:
        assert max(CANDIDATES.index(c) for c in used) == CANDIDATES.index(asked)
    else:
        assert imported_with("").stdout.strip() == str(sorted({**_drift.__vector__, **_render.__vector__}.items()))
