"""The drift estimator against the truth on a reduced hard set of simulated
acquisitions (benchmarks/drift_accuracy.py runs the whole set over many
seeds): 1 um and 5 um linear drift, a jump, 3-D, 100 localizations a
segment and brief blinking. Each case must be corrected better than not at
all, dense ones to 1.2 nm RMS laterally (2.4 nm in z) with status "ok",
sparse ones no worse than 1.2 times redundant cross-correlation tuned on the
truth, and no case may say "ok" with an error beyond three times its
reported uncertainty. The uncertainties must cover the true errors about as
often as one and two sigmas should."""

import sys
import warnings
from functools import cache
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("scipy")
import nimbra  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "benchmarks"))
from rcc import rcc  # noqa: E402

pytestmark = pytest.mark.accuracy

# name: (class, simulate() keywords, estimate_drift() keywords)
CASES = {
    "linear-1um": ("dense", dict(n_localizations=150_000, structure="filaments", drift="linear", drift_size=1000), {}),
    "linear-5um-3d": (
        "dense",
        dict(
            n_localizations=200_000,
            dims=3,
            structure="grid",
            drift="linear",
            drift_size=5000,
            field_size=20_000,
        ),
        {},
    ),
    "jump": ("dense", dict(n_localizations=150_000, structure="clusters", drift="jump", jump=100.0), {}),
    "sparse-100": ("sparse", dict(n_localizations=10_000, structure="grid", n_frames=10_000), dict(n_segments=100)),
    "brief": (
        "sparse",
        dict(n_localizations=30_000, structure="filaments", blinking="brief", n_frames=10_000),
        dict(n_segments=100),
    ),
}


@cache
def run(name):
    kind, sim_kw, est_kw = CASES[name]
    sim = nimbra.simulate(**sim_kw, seed=2024)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", nimbra.DriftWarning)
        result = nimbra.estimate_drift(sim.coords, sim.frames, sim.precision, n_threads=2, seed=1, **est_kw)
    return sim, result


@cache
def rcc_error(name):
    """RCC's error with its block count and pixel tuned on the truth."""
    sim, _ = run(name)
    precision = float(np.median(sim.precision[:, 0]))
    best = None
    for blocks in (5, 10, 20):
        for pixel in (1.0, 2.0):
            per_frame, first = rcc(sim.coords, sim.frames, blocks, pixel * precision, threads=2)
            error = sim.rms_error(per_frame[sim.frames - first])
            if best is None or error[:2].mean() < best[:2].mean():
                best = error
    return best


def segment_errors(sim, result):
    """True error of each segment's drift at its centre, the offset removed."""
    edges = result.segment_edges
    centres = (edges[:-1] + edges[1:] - 1) / 2
    truth = (sim.drift_at(np.floor(centres).astype(int)) + sim.drift_at(np.ceil(centres).astype(int))) / 2
    error = result.drift - truth
    weights = result.segments["localizations"].astype(np.float64)
    return error - (weights[:, None] * error).sum(axis=0) / weights.sum()


@pytest.mark.parametrize("name", CASES)
def test_every_case_is_corrected_better_than_not_at_all(name):
    sim, result = run(name)
    assert result.status != "failed", result.message
    ours = sim.rms_error(result.drift_at(sim.frames))
    none = sim.rms_error(np.zeros_like(sim.coords))
    assert np.all(ours < 0.05 * none), (ours, none)


@pytest.mark.parametrize("name", [n for n, c in CASES.items() if c[0] == "dense"])
def test_dense_cases_are_ok_and_within_a_nanometre(name):
    sim, result = run(name)
    assert result.status == "ok", result.message
    ours = sim.rms_error(result.drift_at(sim.frames))
    assert np.all(ours[:2] <= 1.2), ours
    if len(ours) == 3:
        assert ours[2] <= 2.4, ours


@pytest.mark.parametrize("name", [n for n, c in CASES.items() if c[0] == "sparse"])
def test_sparse_cases_are_as_good_as_redundant_cross_correlation(name):
    sim, result = run(name)
    ours = sim.rms_error(result.drift_at(sim.frames))
    assert np.all(ours[:2] <= 1.2 * rcc_error(name)[:2]), (ours, rcc_error(name))


@pytest.mark.parametrize("name", CASES)
def test_an_ok_estimate_is_within_three_of_its_sigmas(name):
    sim, result = run(name)
    if result.status != "ok":
        pytest.skip(f"status {result.status}")
    ours = sim.rms_error(result.drift_at(sim.frames))
    sigma = np.sqrt(np.mean(result.uncertainty**2, axis=0))
    assert np.all(ours <= 3.0 * sigma), (ours, sigma)


def test_the_jump_is_found_to_the_frame():
    sim, result = run("jump")
    true_frame = int(np.argmax(np.abs(np.diff(sim.true_drift, axis=0)).sum(axis=1))) + 1 + sim.first_frame
    assert result.steps == (true_frame,)


def test_a_jump_just_past_a_segment_boundary_is_found():
    # Nine frames into a segment of 200: the unsmoothed fit follows the
    # jump between two knots, so the score test sees nothing there, and a
    # smoothing that knew of no jump spread it over the neighbours (2.4 nm).
    n_frames = 20_000
    t = np.arange(n_frames)[:, None]
    drift = np.hstack([30 * np.sin(t / 3000.0), 20 * np.cos(t / 4000.0)])
    drift[10_010:] += [40.0, -30.0]
    sim = nimbra.simulate(150_000, structure="clusters", drift=drift, n_frames=n_frames, seed=2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", nimbra.DriftWarning)
        result = nimbra.estimate_drift(
            sim.coords, sim.frames, sim.precision, frames_per_segment=200, n_threads=2, seed=1
        )
    assert result.segment_edges[50] == 10_001
    assert result.steps == (10_010,)
    assert result.status == "ok", result.message
    assert np.all(sim.rms_error(result.drift_at(sim.frames)) <= 1.2)


def test_uncertainties_cover_the_true_errors():
    errors, sigmas = [], []
    for name in CASES:
        sim, result = run(name)
        errors.append(np.abs(segment_errors(sim, result)[:, :2]).ravel())
        sigmas.append(result.uncertainty[:, :2].ravel())
    z = np.concatenate(errors) / np.concatenate(sigmas)
    # About 68 % and 95 % over many seeds (the benchmark's 20 seeds hold
    # them to 60-76 % and at least 90 %); these few runs are held to a
    # wider band that a miscalibration by a third either way leaves.
    assert 0.5 <= np.mean(z < 1) <= 0.88
    assert np.mean(z < 2) >= 0.85
