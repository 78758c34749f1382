"""nimbra_dask on a two-worker local cluster (processes, one thread each):
the same results as one call over the same pairs or localizations, the same
errors, and no full copy of the data in the client."""

import gc
import os
from pathlib import Path

import _drift
import _render
import numpy as np
import pytest

distributed = pytest.importorskip("dask.distributed")
dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
cKDTree = pytest.importorskip("scipy.spatial").cKDTree
import nimbra_dask  # noqa: E402

f32 = np.float32


@pytest.fixture(scope="module")
def client():
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=40
        ) as cluster,
        distributed.Client(cluster) as c,
    ):
        yield c


def one_call(coords, times, mu, sigma, sigma_factor, radius, cutoff=0.0):
    """One _drift call over the pairs cKDTree finds in the corrected positions."""
    corrected = np.asarray(coords, np.float64) - mu[times]
    pairs = cKDTree(corrected).query_pairs(radius, output_type="ndarray")
    cost, gradient = _drift.cost_and_gradient(
        coords, times, pairs[:, 0], pairs[:, 1], mu, sigma, sigma_factor, cutoff, 1
    )
    return cost, gradient, len(pairs)


def clusters(n, n_segments, seed, centres=((0, 0, 0), (300, 40, 10)), spread=20.0):
    rng = np.random.default_rng(seed)
    centre = np.array(centres, float)[rng.integers(0, len(centres), n)]
    coords = centre + rng.normal(0, spread, (n, 3))
    times = rng.integers(0, n_segments, n)
    mu = rng.normal(0, 2.0, (n_segments, 3))
    return coords, times, mu


def assert_agrees(got, want):
    assert got[0] == pytest.approx(want[0], rel=1e-9)
    np.testing.assert_allclose(got[1], want[1], rtol=1e-9, atol=1e-9 * np.abs(want[1]).max())


@pytest.mark.parametrize(
    "n,chunk,partitions,centres",
    [
        (3000, 700, None, ((0, 0, 0), (300, 40, 10))),  # two clusters: empty slabs between them
        (3000, 1000, 40, ((0, 0, 0),)),  # slabs narrower than the radius: pairs across many borders
        (2500, 2500, 3, ((0, 0, 0), (2000, 0, 0), (4000, 0, 0))),  # one slab per cluster, none across
        (5, 5, 9, ((0, 0, 0),)),  # more partitions than localizations
    ],
    ids=["empty-slabs", "across-borders", "no-pairs-across", "more-partitions-than-localizations"],
)
@pytest.mark.parametrize("coord_dtype", [np.float64, np.float32])
def test_drift_agrees_with_one_call(client, n, chunk, partitions, centres, coord_dtype):
    coords, times, mu = clusters(n, 6, seed=n, centres=centres, spread=20.0 if n > 100 else 5.0)
    coords = coords.astype(coord_dtype)
    want = one_call(coords, times, mu, 4.0, 2.0, 15.0, cutoff=3.0)
    assert want[2] > 0
    got = nimbra_dask.drift_cost_and_gradient(
        da.from_array(coords, chunks=(chunk, 3)),
        da.from_array(times, chunks=chunk),
        mu,
        4.0,
        2.0,
        15.0,
        3.0,
        partitions=partitions,
    )
    assert_agrees(got, want)


def test_drift_with_no_pairs_and_no_localizations(client):
    coords = np.array([[0.0, 0, 0], [100, 0, 0], [0, 100, 0]])
    times = np.array([0, 1, 0])
    mu = np.zeros((2, 3))
    cost, gradient = nimbra_dask.drift_cost_and_gradient(coords, times, mu, 1.0, 2.0, 5.0)
    assert cost == 0.0 and gradient.shape == (2, 3) and not gradient.any()
    cost, gradient = nimbra_dask.drift_cost_and_gradient(np.zeros((0, 3)), np.zeros(0, int), mu, 1.0, 2.0, 5.0)
    assert cost == 0.0 and not gradient.any()


def raised(fn, *args):
    """The exception's type and message; a binding TypeError's message ends
    with the arguments received, which differ, so that part is left out."""
    with pytest.raises(Exception) as info:
        fn(*args)
    return type(info.value), str(info.value).split("\n\nInvoked with")[0]


GOOD = dict(coords=np.zeros((4, 3)), times=np.zeros(4, np.int64), mu=np.zeros((2, 3)), sigma=1.0, sigma_factor=2.0)


@pytest.mark.parametrize(
    "change",
    [
        dict(coords=np.zeros((4, 2))),
        dict(mu=np.zeros((2, 4))),
        dict(times=np.zeros(3, np.int64)),
        dict(coords=np.zeros((4, 2)), mu=np.zeros(3)),  # the first failing check is reported
        dict(sigma="wide"),
        dict(times=np.zeros((4, 1), np.int64)),
        dict(times=np.zeros(4, np.float64)),  # no overload: it failed on the workers
        dict(times=np.zeros(4, np.uint64)),
    ],
    ids=["coords", "mu", "times", "first-check", "sigma-type", "times-2d", "times-float", "times-uint64"],
)
def test_drift_checks_inputs_as_one_call(client, change):
    case = {**GOOD, **change}
    empty = np.zeros(0, np.int64)
    want = raised(
        _drift.cost_and_gradient,
        case["coords"],
        case["times"],
        empty,
        empty,
        case["mu"],
        case["sigma"],
        case["sigma_factor"],
    )
    got = raised(
        nimbra_dask.drift_cost_and_gradient,
        da.from_array(case["coords"]),
        da.from_array(case["times"]),
        case["mu"],
        case["sigma"],
        case["sigma_factor"],
        5.0,
    )
    assert got == want


@pytest.mark.parametrize("radius", [0.0, -1.0, np.nan, np.inf, "5"])
def test_drift_radius_must_be_positive(client, radius):
    with pytest.raises(ValueError, match="radius must be a positive finite number"):
        nimbra_dask.drift_cost_and_gradient(GOOD["coords"], GOOD["times"], GOOD["mu"], 1.0, 2.0, radius)


def never_computed(shape, dtype):
    """A Dask array whose computation fails the test: for checks that must
    refuse an input before anything runs."""

    def fail():
        raise AssertionError("computed before the checks refused the call")

    return da.from_delayed(dask.delayed(fail)(), shape, dtype)


def unknown_chunks(a):
    """`a` as a Dask array whose chunk sizes are unknown (as after filtering)."""
    d = da.from_array(a, chunks=(2,) + a.shape[1:])
    return d[d[:, 0] >= d[:, 0].min()] if d.ndim == 2 else d[d >= d.min()]


@pytest.mark.parametrize("which", ["coords", "times"])
def test_unknown_chunk_sizes_get_the_layers_message(client, which):
    coords, times = da.from_array(GOOD["coords"]), da.from_array(GOOD["times"])
    arrays = dict(coords=coords, times=times)
    arrays[which] = unknown_chunks(GOOD[which])
    with pytest.raises(ValueError, match=f"^{which} must have known chunk sizes"):
        nimbra_dask.drift_cost_and_gradient(arrays["coords"], arrays["times"], GOOD["mu"], 1.0, 2.0, 5.0)
    x = unknown_chunks(np.zeros(4, f32)) if which == "coords" else da.from_array(np.zeros(4, f32))
    y = da.from_array(np.zeros(4, f32)) if which == "coords" else unknown_chunks(np.zeros(4, f32))
    with pytest.raises(ValueError, match=f"^{'x' if which == 'coords' else 'y'} must have known chunk sizes"):
        nimbra_dask.render(x, y, 1.0, 1.0, 1.0, [], 0.0, 0.0, 1.0, 8, 8, True)


def test_types_no_call_takes_are_refused_before_anything_runs(client):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        nimbra_dask.drift_cost_and_gradient(
            never_computed((4, 3), np.float64), never_computed((4,), np.float64), GOOD["mu"], 1.0, 2.0, 5.0
        )
    with pytest.raises(TypeError, match="incompatible function arguments"):
        nimbra_dask.drift_cost_and_gradient(
            never_computed((4, 3), np.complex128), never_computed((4,), np.int64), GOOD["mu"], 1.0, 2.0, 5.0
        )


@pytest.mark.parametrize("where", ["coords-nan", "coords-inf", "mu-nan"])
def test_positions_that_are_not_finite_are_refused(client, where):
    # The slab plan took a NaN extent for "no localizations" and returned a
    # cost of 0.0 and a zero gradient: a stationary point to an optimiser.
    coords, times, mu = clusters(20_000, 4, seed=2)
    if where == "mu-nan":
        mu[2, 1] = np.nan
        coords = never_computed(coords.shape, coords.dtype)
    else:
        coords[12_345, 0] = np.nan if where == "coords-nan" else np.inf
        coords = da.from_array(coords, chunks=(5_000, 3))
    with pytest.raises(ValueError, match=r"^coords - mu\[times\] must be finite$"):
        nimbra_dask.drift_cost_and_gradient(coords, da.from_array(times, chunks=5_000), mu, 1.0, 2.0, 10.0)


def test_drift_time_outside_the_segments(client):
    coords, times, mu = clusters(200, 3, seed=1)
    times[17] = 3
    with pytest.raises(ValueError, match=r"times must lie in \[0, n_segments\) for every paired localization"):
        nimbra_dask.drift_cost_and_gradient(
            da.from_array(coords, chunks=(50, 3)), da.from_array(times, chunks=50), mu, 1.0, 2.0, 10.0
        )


def scene(n, seed, color):
    rng = np.random.default_rng(seed)
    x, y = rng.uniform(-5, 125, (2, n)).astype(f32)
    sigma = rng.uniform(0.3, 2, n).astype(f32)
    weight = rng.uniform(0.5, 1.5, n).astype(f32)
    colors = rng.uniform(0, 1, (n, 3)).astype(f32) if color else np.zeros((0, 3), f32)
    return x, y, sigma, weight, colors


@pytest.mark.parametrize("gaussian", [False, True], ids=["points", "gaussians"])
@pytest.mark.parametrize(
    "color,per_weight,partitions",
    [(False, False, None), (True, True, None), (False, True, 50)],
    ids=["one-weight", "colour-and-weights", "more-partitions-than-localizations"],
)
def test_render_agrees_with_one_call(client, gaussian, color, per_weight, partitions):
    n = 20_000 if partitions is None else 30
    x, y, sigma, weight, colors = scene(n, seed=n, color=color)
    w = weight if per_weight else 1.0
    want = _render.render(x, y, sigma, sigma, w, colors, 0.0, 0.0, 1.0, 120, 100, gaussian, n_threads=1)
    chunks = 3_000
    got = nimbra_dask.render(
        da.from_array(x, chunks=chunks),
        da.from_array(y, chunks=chunks),
        da.from_array(sigma, chunks=chunks),
        sigma,
        w if not per_weight else da.from_array(weight, chunks=chunks),
        da.from_array(colors, chunks=(chunks, 3)) if color else colors,
        0.0,
        0.0,
        1.0,
        120,
        100,
        gaussian,
        partitions=partitions,
    )
    assert got[2] == want[2] and type(got[2]) is int
    assert got[0].dtype == np.float32 and got[0].shape == want[0].shape
    assert got[0].sum(dtype=np.float64) == pytest.approx(want[0].sum(dtype=np.float64), rel=1e-5)
    np.testing.assert_allclose(got[0], want[0], rtol=0, atol=1e-4 * max(1.0, weight.max()))
    if color:
        np.testing.assert_allclose(got[1], want[1], rtol=0, atol=1e-4 * max(1.0, weight.max()))
    else:
        assert got[1] is None


R_GOOD = dict(
    x=np.zeros(4, f32),
    y=np.zeros(4, f32),
    sx=np.ones(4, f32),
    sy=np.ones(4, f32),
    w=np.ones(1, f32),
    c=np.zeros((0, 3), f32),
    pixelsize=1.0,
    nx=10,
    ny=10,
)


@pytest.mark.parametrize(
    "change",
    [
        dict(y=np.zeros(3, f32)),
        dict(nx=0),
        dict(pixelsize=-1.0),
        dict(pixelsize=np.inf),
        dict(nx=10.0),
        dict(c=np.zeros((4, 2), f32)),
        dict(sx=np.ones(3, f32)),
        dict(w=np.ones(2, f32)),
        dict(sy=np.ones(1, f32)),
        dict(y=np.zeros(3, f32), nx=0),
    ],
    ids=[
        "positions",
        "size",
        "pixelsize",
        "pixelsize-inf",
        "nx-float",
        "colour",
        "sigma",
        "weight",
        "sigma-alike",
        "first-check",
    ],
)
def test_render_checks_inputs_as_one_call(client, change):
    c = {**R_GOOD, **change}
    args = (c["x"], c["y"], c["sx"], c["sy"], c["w"], c["c"], 0.0, 0.0, c["pixelsize"], c["nx"], c["ny"], True)
    want = raised(_render.render, *args)
    got = raised(nimbra_dask.render, *(da.from_array(a) if isinstance(a, np.ndarray) else a for a in args))
    assert got == want


def _memory(field):
    """A size from /proc/self/status (VmRSS, VmHWM), in bytes."""
    line = next(line for line in Path("/proc/self/status").read_text().splitlines() if line.startswith(field + ":"))
    return int(line.split()[1]) * 1024


@pytest.mark.skipif(bool(os.environ.get("NIMBRA_SANITIZED")), reason="the sanitizer keeps freed memory in quarantine")
def test_the_data_never_passes_through_the_client(client):
    """Localizations made on the workers (96 MB of coordinates, 32 MB of
    times, 32 MB of render positions): the client's peak memory grows by far
    less than any of them during both calls."""
    n = 4_000_000
    rs = da.random.RandomState(7)
    coords = rs.uniform(0, 20_000, (n, 3), chunks=(500_000, 3))
    times = rs.randint(0, 10, n, chunks=500_000)
    mu = np.zeros((10, 3))
    x = rs.uniform(0, 512, n, chunks=500_000).astype(f32)
    y = rs.uniform(0, 512, n, chunks=500_000).astype(f32)
    nimbra_dask.render(x[:10], y[:10], 1.0, 1.0, 1.0, [], 0.0, 0.0, 1.0, 8, 8, False)  # warm
    gc.collect()
    Path("/proc/self/clear_refs").write_text("5")  # the peak starts again from here
    before = _memory("VmRSS")
    cost, _ = nimbra_dask.drift_cost_and_gradient(coords, times, mu, 5.0, 2.0, 30.0, 3.0)
    image, _, count = nimbra_dask.render(x, y, 1.0, 1.0, 1.0, [], 0.0, 0.0, 1.0, 512, 512, True)
    grown = _memory("VmHWM") - before
    assert cost > 0 and count == n and image.shape == (512, 512)
    assert grown < 24 * 2**20, f"the client grew by {grown / 2**20:.0f} MB"


def test_progress_bar_gives_the_same_results(client, capsys):
    coords, times, mu = clusters(800, 4, seed=3)
    args = (da.from_array(coords, chunks=(200, 3)), da.from_array(times, chunks=200), mu, 4.0, 2.0, 15.0)
    quiet = nimbra_dask.drift_cost_and_gradient(*args)
    shown = nimbra_dask.drift_cost_and_gradient(*args, progress=True)
    assert shown[0] == quiet[0] and shown[1].tobytes() == quiet[1].tobytes()
    x, y, sigma, _, _ = scene(2000, seed=2, color=False)
    image, _, count = nimbra_dask.render(
        da.from_array(x, chunks=500), y, sigma, sigma, 1.0, [], 0.0, 0.0, 1.0, 120, 100, True, progress=True
    )
    assert count == _render.render(x, y, sigma, sigma, 1.0, [], 0.0, 0.0, 1.0, 120, 100, True)[2]
    assert "100%" in capsys.readouterr().out


@pytest.mark.estimator
def test_the_estimate_agrees_with_the_one_in_memory(client):
    import nimbra

    sim = nimbra.simulate(60_000, n_frames=6_000, seed=12)
    with __import__("warnings").catch_warnings():
        __import__("warnings").simplefilter("ignore", nimbra.DriftWarning)
        here = nimbra.estimate_drift(sim.coords, sim.frames, sim.precision, seed=3, n_threads=2)
        there = nimbra_dask.estimate_drift(
            da.from_array(sim.coords, chunks=(7_000, 2)),
            da.from_array(sim.frames, chunks=9_000),
            sim.precision,
            seed=3,
            n_threads=2,
            sample=25_000,
        )
    assert here.status == there.status == "ok"
    assert np.array_equal(here.segment_edges, there.segment_edges)
    assert np.array_equal(here.segments["localizations"], there.segments["localizations"])
    assert there.diagnostics["sample"] < 30_000 and there.diagnostics["held_out_gain"] > 1.5
    # A sample of the localizations, so a wider uncertainty; the two agree
    # within what both report.
    z = (there.drift - here.drift) / np.sqrt(here.uncertainty**2 + there.uncertainty**2)
    assert np.sqrt(np.mean(z**2)) < 2.0 and np.abs(z).max() < 6.0
    assert sim.rms_error(there.drift_at(sim.frames)).max() < 1.5


@pytest.mark.estimator
def test_the_estimate_refuses_what_the_in_memory_one_refuses(client):
    import nimbra

    with pytest.raises(ValueError, match=r"frames must be \(n,\), one per localization"):
        nimbra_dask.estimate_drift(da.zeros((10, 2), chunks=5), da.zeros(9, chunks=5, dtype=int), 1.0)
    with pytest.raises(ValueError, match="give frames_per_segment or n_segments, not both"):
        nimbra_dask.estimate_drift(
            da.zeros((10, 2), chunks=5), da.arange(10, chunks=5), 1.0, n_segments=2, frames_per_segment=3
        )
    rng = np.random.default_rng(1)
    coords = rng.uniform(0, 10_000, (15_000, 2))
    frames = np.sort(rng.integers(0, 4_000, len(coords)))
    with pytest.warns(nimbra.DriftWarning, match="failed"):
        result = nimbra_dask.estimate_drift(
            da.from_array(coords, chunks=(5_000, 2)), da.from_array(frames, chunks=5_000), 10.0, seed=0, n_threads=2
        )
    assert result.status == "failed" and np.all(np.isnan(result.drift))
