"""The force switch and the report of the vector code: NIMBRA_VECTOR names
the best candidate the block functions may use, __vector__ says which each
one chose and __vector_candidates__ how each of its candidates stands, and
a name that is unknown, or that this processor or build does not support,
stops the import with a clear message. (scripts/candidates.sh
runs the bit-exact numerics once per candidate the processor supports.)"""

import ast
import json
import os
import platform
import re
import subprocess
import sys
from pathlib import Path

import _drift
import _render
import pytest

REGISTRY = Path(__file__).parents[1] / "common" / "instruction_sets.hpp"


def read_registry():
    """The registry's sets in its order: name -> (architecture, the sets a
    ceiling of it allows, itself first)."""
    text = REGISTRY.read_text()
    body = text[text.index("instruction_sets[] = {") : text.index("};", text.index("instruction_sets[] = {"))]
    sets = {}
    for name, arch, implied in re.findall(r'\{"(\w+)", architecture::(\w+),[^{}]*?sets\(([^)]*)\)\}', body):
        sets[name] = (arch, [name] + [c.strip().removeprefix("candidate::") for c in implied.split(",") if c.strip()])
    return sets


SETS = read_registry()
CANDIDATES = list(SETS)
ARCHITECTURE = {"x86_64": "x86_64", "AMD64": "x86_64", "aarch64": "arm64", "arm64": "arm64"}.get(platform.machine())
# Each block function's table, best first, on this machine's architecture:
# a forced ceiling makes each take the first of its candidates the ceiling
# allows (the self-checks pass on any sound processor).
TABLES = {
    "x86_64": {
        "exp": ["avx512", "avx2", "scalar"],
        "pair_rows": ["avx2", "scalar"],
        "erf": ["avx512", "avx2", "scalar"],
        "pixels": ["avx512", "avx2", "sse41", "scalar"],
        "tiles": ["avx512", "avx2", "sse41", "scalar"],
        "window_rows": ["avx512", "scalar"],
        "band_test": ["avx512", "scalar"],
    },
    "arm64": {
        "exp": ["neon", "scalar"],
        "pair_rows": ["scalar"],
        "erf": ["scalar"],
        "pixels": ["neon", "scalar"],
        "tiles": ["neon", "scalar"],
        "window_rows": ["neon", "scalar"],
        "band_test": ["neon", "scalar"],
    },
}.get(ARCHITECTURE)
if TABLES is None:  # a build without vector code for this machine
    TABLES = {f: ["scalar"] for f in ("exp", "pair_rows", "erf", "pixels", "tiles", "window_rows", "band_test")}


def allowed(name):
    """The sets a ceiling of `name` lets the tables use ("": every one)."""
    return set(SETS[name][1]) if name else set(SETS)


REPORT = "import _drift, _render; print(sorted({**_drift.__vector__, **_render.__vector__}.items()))"
STANDINGS = (
    "import json, _drift, _render; print(json.dumps({**_drift.__vector_candidates__, **_render.__vector_candidates__}))"
)


def imported_with(name):
    env = dict(os.environ, NIMBRA_VECTOR=name)
    return subprocess.run([sys.executable, "-c", REPORT], env=env, capture_output=True, text=True)


# The sets this machine's build can hold; another architecture's are refused
# like any the processor lacks (test_another_architectures_set_is_refused).
HERE = [c for c in CANDIDATES if SETS[c][0] in ("any", ARCHITECTURE)]


@pytest.mark.parametrize("name", HERE)
def test_a_forced_candidate_caps_every_choice(name):
    run = imported_with(name)
    if run.returncode != 0:
        assert run.stderr.strip().splitlines()[-1] == (
            "ImportError: NIMBRA_VECTOR names a candidate this processor or build does not support"
        )
        pytest.skip(f"{name} not supported here")
    report = dict(ast.literal_eval(run.stdout))  # a list of (function, candidate) pairs
    want = {f: next(c for c in table if c in allowed(name)) for f, table in TABLES.items()}
    assert report == want


@pytest.mark.parametrize("name", ["", *HERE])
def test_every_candidate_of_every_table_is_reported_as_it_stands(name):
    env = dict(os.environ, NIMBRA_VECTOR=name)
    run = subprocess.run([sys.executable, "-c", STANDINGS], env=env, capture_output=True, text=True)
    if run.returncode != 0:
        pytest.skip(f"{name} not supported here")
    standings = json.loads(run.stdout)
    chosen = dict(ast.literal_eval(imported_with(name).stdout))
    # the tables' own candidates, best first, each one of the four standings
    assert {f: list(t) for f, t in standings.items()} == TABLES
    for function, table in standings.items():
        assert set(table.values()) <= {"chosen", "available", "refused", "not supported"}
        assert [c for c, s in table.items() if s == "chosen"] == [chosen[function]]
        assert table["scalar"] in ("chosen", "available")
        # what the ceiling passes over is still there to be asked for
        above = [c for c in table if c not in allowed(name)]
        assert all(table[c] in ("available", "refused", "not supported") for c in above)
        # nothing before the choice that runs here was better than it
        better = list(table)[: list(table).index(chosen[function])]
        assert all(table[c] != "available" or c not in allowed(name) for c in better)


def test_another_architectures_set_is_refused():
    other = next(c for c in CANDIDATES if c not in HERE)
    run = imported_with(other)
    assert run.returncode != 0
    assert run.stderr.strip().splitlines()[-1] == (
        "ImportError: NIMBRA_VECTOR names a candidate this processor or build does not support"
    )


def test_an_unknown_candidate_is_refused():
    run = imported_with("avx9000")
    assert run.returncode != 0
    names = ", ".join(CANDIDATES[:-1]) + " or " + CANDIDATES[-1]
    assert run.stderr.strip().splitlines()[-1] == f"ImportError: NIMBRA_VECTOR must be {names}"


def test_the_modules_run_the_candidate_asked_for():
    # In the candidates lane each run asks for one; elsewhere the best.
    asked = os.environ.get("NIMBRA_VECTOR")
    used = {c for module in (_drift, _render) for c in module.__vector__.values()}
    if asked:
        assert asked in used and used <= allowed(asked)
    else:
        assert imported_with("").stdout.strip() == str(sorted({**_drift.__vector__, **_render.__vector__}.items()))


def test_every_name_is_a_registered_set_of_this_architecture():
    # the registry is the one list: a table, a test or a script that names
    # another set is caught here
    assert CANDIDATES[0] == "scalar" and SETS["scalar"] == ("any", ["scalar"])
    for name, (arch, implied) in SETS.items():
        assert set(implied) <= set(SETS), name
        assert all(SETS[c][0] in ("any", arch) for c in implied), name
    for module in (_drift, _render):
        for function, table in module.__vector_candidates__.items():
            assert set(table) <= set(SETS), function
            assert all(SETS[c][0] in ("any", ARCHITECTURE) for c in table), function
            assert module.__vector__[function] in table
    assert {c for table in TABLES.values() for c in table} <= set(SETS)
    script = Path(__file__).parents[1] / "scripts" / "candidates.sh"
    if script.exists():  # not copied where only the tests run
        names = "|".join(CANDIDATES[1:])
        assert not re.search(rf"\b({names})\b", script.read_text()), "candidates.sh reads the sets from the modules"


# NaNs with different payloads meet in the sums of a pair's gradient, a
# segment's overlap and a pixel; every result is printed as its bits.
NANS = r"""
import json, numpy as np, _drift, _render
def nan(bits):
    return np.array([bits], np.uint64).view(np.float64)[0]
rng = np.random.default_rng(0)
n = 64
coords = rng.normal(0, 5, (n, 3))
coords[3, 0], coords[5, 1], coords[9, 2] = nan(0x7FF8000000000001), nan(0x7FF8000000000002), nan(0xFFF8000000000003)
times = np.repeat(np.arange(4), 16).astype(np.int64)
i = np.concatenate([np.arange(n - 1), np.full(40, 3), np.full(40, 5), np.full(20, 9)]).astype(np.int64)
j = np.concatenate([np.arange(1, n), np.arange(40) % n, (np.arange(40) + 7) % n, np.arange(20) * 3 % n])
j = j.astype(np.int64)
mu = rng.normal(0, 1, (4, 3))
cost, gradient = _drift.cost_and_gradient(coords, times, i, j, mu, 1.0, 2.0)
overlap = np.asarray(_drift.overlap_per_segment(coords, times, i, j, mu, 1.0, 2.0), np.float64)
x, y = rng.uniform(0, 16, 300), rng.uniform(0, 16, 300)
w = rng.uniform(0.5, 2, 300)
w[:3] = [nan(0x7FF8000000000001), nan(0x7FF8000000000002), nan(0xFFF8000000000003)]
x[:3], y[:3] = 8.2, 8.3
none = np.empty((0, 3), np.float32)
kinds = ((0.7, False), (0.7, True), (2.5, True))
images = [_render.render(x, y, s, s, w, none, 0.0, 0.0, 1.0, 16, 16, g)[0] for s, g in kinds]
colour = _render.render(x, y, 0.7, 0.7, w, rng.uniform(0, 1, (300, 3)), 0.0, 0.0, 1.0, 16, 16, True)
out = [np.array([cost]), gradient, overlap, *images, colour[0], colour[1]]
def bits(a):
    a = np.ascontiguousarray(a)
    words = a.view(np.uint64 if a.itemsize == 8 else np.uint32)
    return [a.dtype.str, np.isnan(a).ravel().tolist(), words.ravel().tolist()]
print(json.dumps([bits(a) for a in out]))
"""


def bits_with(name):
    run = subprocess.run(
        [sys.executable, "-c", NANS], env=dict(os.environ, NIMBRA_VECTOR=name), capture_output=True, text=True
    )
    if run.returncode != 0:
        if "does not support" in run.stderr:
            pytest.skip(f"{name} is not supported here")
        raise AssertionError(run.stderr)
    return json.loads(run.stdout)


@pytest.mark.parametrize("name", [c for c in CANDIDATES[1:] if SETS[c][0] == ARCHITECTURE])
def test_every_candidate_gives_the_scalar_bits_except_in_a_nans_payload(name):
    # Which of two NaNs survives a sum differs between candidates (and
    # between compilers): the promise is every other bit, and NaN where the
    # scalar code gives NaN.
    scalar, vector = bits_with("scalar"), bits_with(name)
    assert any(any(nans) for _, nans, _ in scalar)
    for (dtype, nans, words), (dtype_v, nans_v, words_v) in zip(scalar, vector, strict=True):
        assert dtype == dtype_v and nans == nans_v
        assert [w for w, isnan in zip(words, nans, strict=True) if not isnan] == [
            w for w, isnan in zip(words_v, nans_v, strict=True) if not isnan
        ]
