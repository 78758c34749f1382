"""nimbra.estimate_drift as a caller meets it: what it accepts and refuses,
what its result means (the curve between segment centres, the correction,
the per-segment table), how it says that it failed, and that it leaves the
caller's arrays alone. Accuracy on hard cases is test_nimbra_accuracy.py's."""

import warnings

import numpy as np
import pytest

pytest.importorskip("scipy")
import nimbra  # noqa: E402

pytestmark = pytest.mark.estimator


def estimate(*args, **kwargs):
    kwargs.setdefault("seed", 0)
    kwargs.setdefault("n_threads", 2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", nimbra.DriftWarning)
        return nimbra.estimate_drift(*args, **kwargs)


@pytest.fixture(scope="module")
def sim():
    return nimbra.simulate(30_000, n_frames=5_000, first_frame=1_000, seed=5)


@pytest.fixture(scope="module")
def result(sim):
    return estimate(sim.coords, sim.frames, sim.precision)


def test_result_describes_its_segments(sim, result):
    n_segments = len(result.drift)
    assert result.status == "ok"
    assert result.drift.shape == (n_segments, 2)
    assert np.all(result.drift[0] == 0.0)
    edges = result.segment_edges
    assert edges[0] == sim.frames.min() and edges[-1] == sim.frames.max() + 1
    assert np.all(np.diff(edges) > 0)
    table = result.segments
    assert table.dtype.names == ("first_frame", "end_frame", "localizations", "pairs", "uncertainty", "verdict")
    assert np.array_equal(table["first_frame"], edges[:-1]) and np.array_equal(table["end_frame"], edges[1:])
    assert table["localizations"].sum() == len(sim.coords)
    assert result.uncertainty.shape == (n_segments, 2) and np.all(result.uncertainty > 0)
    assert set(table["verdict"]) <= {"ok", "uncertain", "failed"}
    assert "status='ok'" in repr(result)


def test_drift_is_linear_between_segment_centres(result):
    edges = result.segment_edges
    centres = (edges[:-1] + edges[1:] - 1) / 2
    frames = np.arange(edges[0], edges[-1])
    inside = (frames >= centres[0]) & (frames <= centres[-1])
    expected = np.column_stack([np.interp(frames[inside], centres, result.drift[:, a]) for a in range(2)])
    assert np.allclose(result.drift_at(frames[inside]), expected, atol=1e-9)
    # Beyond the first and the last centre the nearest piece goes on.
    slope = (result.drift[1] - result.drift[0]) / (centres[1] - centres[0])
    assert np.allclose(result.drift_at([edges[0]])[0], result.drift[0] + slope * (edges[0] - centres[0]))


@pytest.mark.parametrize("frame", [0, 999, 6_000, 10**9], ids=["zero", "just-before", "just-after", "far"])
def test_a_frame_outside_the_segments_is_refused(result, frame):
    if result.segment_edges[0] <= frame < result.segment_edges[-1]:
        pytest.skip("inside for this simulation")
    with pytest.raises(ValueError, match=r"frames must lie in \[1000, \d+\)"):
        result.drift_at([frame])


def test_correct_subtracts_the_drift_and_leaves_the_input(sim, result):
    coords = sim.coords.copy()
    before = coords.copy()
    corrected = result.correct(coords, sim.frames)
    assert np.array_equal(coords, before)
    assert np.allclose(corrected, coords - result.drift_at(sim.frames))
    # The correction brings the localizations nearer the truth.
    assert sim.rms_error(result.drift_at(sim.frames)).max() < 0.1 * sim.rms_error(np.zeros_like(coords)).max()
    with pytest.raises(ValueError, match="coords must have 2 columns"):
        result.correct(np.zeros((3, 3)), [1000, 1001, 1002])


def test_the_same_seed_gives_the_same_estimate(sim, result):
    again = estimate(sim.coords, sim.frames, sim.precision)
    assert np.array_equal(again.drift, result.drift)
    assert np.array_equal(again.segments, result.segments)


def test_inputs_in_other_forms_give_the_same_estimate(sim, result):
    # Read-only float32 coordinates, frames as whole-number floats, and the
    # precision per localization and axis: the same numbers, the same result.
    coords = sim.coords.astype(np.float32).astype(np.float64)
    coords.flags.writeable = False
    base = estimate(coords, sim.frames, sim.precision)
    for variant in (
        dict(coords=coords.astype(np.float32)),
        dict(frames=sim.frames.astype(np.float64)),
        dict(frames=list(sim.frames)),
    ):
        args = dict(coords=coords, frames=sim.frames, precision=sim.precision) | variant
        other = estimate(args["coords"], args["frames"], args["precision"])
        assert np.array_equal(other.drift, base.drift), variant
    assert not coords.flags.writeable


def test_precision_as_a_number_per_axis_or_per_localization():
    sim = nimbra.simulate(20_000, n_frames=4_000, seed=8)
    value = float(np.median(sim.precision))
    forms = [value, [value, value], np.full(len(sim.coords), value), np.full(sim.coords.shape, value)]
    drifts = [estimate(sim.coords, sim.frames, p, n_segments=8).drift for p in forms]
    for d in drifts[1:]:
        assert np.array_equal(d, drifts[0])


def test_a_pandas_table_works_as_the_arrays_do(sim, result):
    pandas = pytest.importorskip("pandas")
    table = pandas.DataFrame({"x": sim.coords[:, 0], "y": sim.coords[:, 1], "frame": sim.frames})
    other = estimate(table[["x", "y"]], table["frame"], sim.precision)
    assert np.array_equal(other.drift, result.drift)


BAD_INPUTS = [
    ("coords-4", dict(coords=np.zeros((10, 4))), ValueError, r"coords must be \(n, 2\) or \(n, 3\)"),
    ("coords-1d", dict(coords=np.zeros(10)), ValueError, r"coords must be \(n, 2\) or \(n, 3\)"),
    ("coords-nan", dict(coords=np.full((10, 2), np.nan)), ValueError, "coords must be finite"),
    ("coords-text", dict(coords=np.array([["a", "b"]] * 10)), TypeError, "coords must hold real numbers"),
    ("one", dict(coords=np.zeros((1, 2)), frames=[0]), ValueError, "at least two localizations"),
    ("frames-length", dict(frames=np.arange(9)), ValueError, r"frames must be \(n,\), one per localization"),
    ("frames-fraction", dict(frames=np.arange(10) + 0.5), ValueError, "frames must be whole numbers"),
    ("frames-bool", dict(frames=np.ones(10, bool)), TypeError, "frames must be integers"),
    ("frames-text", dict(frames=np.array(["1"] * 10)), TypeError, "frames must be integers"),
    ("precision-zero", dict(precision=0.0), ValueError, "precision must be positive and finite"),
    ("precision-nan", dict(precision=np.nan), ValueError, "precision must be positive and finite"),
    ("precision-shape", dict(precision=np.ones(7)), ValueError, r"precision must be a number, \(d,\) per axis"),
    ("precision-none", dict(precision=None), ValueError, "precision is required"),
    ("both", dict(n_segments=2, frames_per_segment=5), ValueError, "give frames_per_segment or n_segments, not both"),
    ("segments-zero", dict(n_segments=0), ValueError, "n_segments must be a positive integer"),
    ("segments-bool", dict(n_segments=True), ValueError, "n_segments must be a positive integer"),
    ("segments-many", dict(n_segments=11), ValueError, r"n_segments must be at most the number of frames"),
    ("fps-float", dict(frames_per_segment=2.5), ValueError, "frames_per_segment must be a positive integer"),
    ("threads-negative", dict(n_threads=-1), ValueError, "n_threads must be 0"),
    ("threads-float", dict(n_threads=1.5), TypeError, "n_threads must be an integer"),
    ("progress", dict(progress="yes"), TypeError, "progress must be None, a bool or a callable"),
    ("bound", dict(max_drift=-5.0), ValueError, "max_drift must be a positive number"),
]


@pytest.mark.parametrize(("changes", "error", "message"), [c[1:] for c in BAD_INPUTS], ids=[c[0] for c in BAD_INPUTS])
def test_bad_input_is_refused_with_a_fixed_message(changes, error, message):
    args = dict(coords=np.arange(20.0).reshape(10, 2), frames=np.arange(10), precision=1.0) | changes
    rest = {k: v for k, v in args.items() if k not in ("coords", "frames", "precision")}
    before = {k: np.array(v, copy=True) for k, v in args.items() if isinstance(v, np.ndarray)}
    with pytest.raises(error, match=message):
        nimbra.estimate_drift(args["coords"], args["frames"], args["precision"], **rest)
    for key, value in before.items():
        assert args[key].tobytes() == value.tobytes(), "the caller's array changed"


def test_data_without_structure_fail_loudly():
    rng = np.random.default_rng(3)
    coords = rng.uniform(0, 10_000, (15_000, 2))
    frames = np.sort(rng.integers(0, 5_000, len(coords)))
    with pytest.warns(nimbra.DriftWarning, match="drift estimate failed"):
        result = nimbra.estimate_drift(coords, frames, 10.0, seed=0, n_threads=2)
    assert result.status == "failed" and result.message
    assert np.all(np.isnan(result.drift)) and np.all(np.isnan(result.drift_at(frames[:5])))
    assert set(result.segments["verdict"]) == {"failed"}
    with pytest.raises(ValueError, match="the drift estimate failed"):
        result.correct(coords, frames)
    assert np.all(np.isnan(result.correct(coords, frames, allow_failed=True)))


def test_one_segment_has_no_drift_to_estimate(sim):
    result = estimate(sim.coords, sim.frames, sim.precision, n_segments=1)
    assert result.status == "ok" and result.drift.tolist() == [[0.0, 0.0]]
    assert np.array_equal(result.correct(sim.coords, sim.frames), sim.coords)


def test_three_dimensional_data():
    sim = nimbra.simulate(40_000, dims=3, n_frames=4_000, seed=11)
    result = estimate(sim.coords, sim.frames, sim.precision)
    assert result.drift.shape[1] == 3 and result.uncertainty.shape[1] == 3
    assert result.precision.tolist() == pytest.approx(np.median(sim.precision, axis=0).tolist())
    assert sim.rms_error(result.drift_at(sim.frames)).max() < 0.05 * sim.rms_error(np.zeros_like(sim.coords)).max()


def test_progress_reports_to_a_callback_or_a_bar_and_is_silent_otherwise(sim, capsys):
    seen = []
    estimate(sim.coords, sim.frames, sim.precision, progress=lambda m, f: seen.append((m, f)))
    fractions = [f for _, f in seen]
    assert fractions == sorted(fractions) and fractions[0] == 0.0 and fractions[-1] == 1.0
    assert all(isinstance(m, str) and m for m, _ in seen)
    assert capsys.readouterr() == ("", "")
    estimate(sim.coords, sim.frames, sim.precision, progress=True)
    out, err = capsys.readouterr()
    assert out == "" and "100%" in err and err.endswith("\n")


def test_a_jump_placed_onto_another_step_merges_with_it():
    # The start can see one jump twice (in two runs of blocks); placed to
    # the frame, the second lands a few frames from the first, and the
    # frames between would be a piece whose knots hardly anything fixes.
    from nimbra import _inputs
    from nimbra._progress import Progress
    from nimbra._timeline import Timeline, segment_edges
    from nimbra.drift import _Run

    drift = np.zeros((10_000, 2))
    drift[5_000:] = [300.0, -200.0]
    sim = nimbra.simulate(60_000, structure="clusters", drift=drift, n_frames=10_000, seed=4)
    work, dims = _inputs.working_coordinates(sim.coords)
    frames = _inputs.frame_numbers(sim.frames, len(work))
    sigma = _inputs.precision_medians(sim.precision, len(work), dims)
    edges = segment_edges(frames, 500, None)
    run = _Run(work, dims, frames, sigma, edges, None, 2, Progress(None), np.random.default_rng(0))
    timeline = Timeline(edges, (4_999.5, 4_979.5))
    values = np.zeros((timeline.n_knots, 3))
    values[timeline.positions > 4_999.5, :2] = drift[-1]
    values[np.flatnonzero(timeline.positions == 4_999.5)[1], :2] = drift[-1]
    # The knots at the would-be step between 4,979.5 and 4,999.5 hold the
    # drift before the jump.
    fewer, problem, kept = run._placed(timeline, run._problem(timeline), values, None, 4_980, 100)
    assert fewer.steps == (4_999.5,)
    assert len(kept) == fewer.n_knots == problem.n_knots
    np.testing.assert_array_equal(kept, np.delete(values, np.flatnonzero(timeline.positions == 4_979.5), axis=0))
