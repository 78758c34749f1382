"""nimbra.from_table finds the columns localization software exports, says
which it took, and refuses what it cannot tell apart; nimbra.simulate gives
reproducible acquisitions whose truth is what the localizations carry."""

import numpy as np
import pytest

import nimbra

EXPORTS = [
    (
        "thunderstorm",
        {"x [nm]": "x", "y [nm]": "y", "frame": "frame", "uncertainty [nm]": "precision"},
    ),
    (
        "thunderstorm-3d",
        {
            "x [nm]": "x",
            "y [nm]": "y",
            "z [nm]": "z",
            "frame": "frame",
            "uncertainty_xy [nm]": "precision",
            "uncertainty_z [nm]": "precision_z",
        },
    ),
    ("picasso", {"frame": "frame", "x": "x", "y": "y", "lpx": "precision_x", "lpy": "precision_y"}),
    (
        "smap",
        {"xnm": "x", "ynm": "y", "znm": "z", "frame": "frame", "locprecnm": "precision", "locprecznm": "precision_z"},
    ),
    ("decode", {"frame_ix": "frame", "x": "x", "y": "y", "z": "z"}),
    ("plain", {"X (nm)": "x", "Y (nm)": "y", "Frame": "frame", "Precision (nm)": "precision"}),
]


@pytest.mark.parametrize("roles", [e[1] for e in EXPORTS], ids=[e[0] for e in EXPORTS])
def test_common_exports_are_read_by_name(roles):
    n = 50
    rng = np.random.default_rng(0)
    table = {name: rng.uniform(1, 100, n) for name in roles}
    frame_column = [k for k, v in roles.items() if v == "frame"][0]
    table[frame_column] = np.arange(n)
    locs = nimbra.from_table(table)
    assert locs.columns == {v: k for k, v in roles.items()}
    dims = 3 if "z" in roles.values() else 2
    assert locs.coords.shape == (n, dims)
    assert np.array_equal(locs.coords[:, 0], table[[k for k, v in roles.items() if v == "x"][0]])
    coords, frames, precision = locs
    assert np.array_equal(frames, np.arange(n))
    if any(v.startswith("precision") for v in roles.values()):
        assert np.asarray(precision).shape in ((n,), (n, dims))
    else:
        assert precision is None
    assert "columns" in repr(locs)


def test_a_pandas_frame_and_a_structured_array_are_tables_too():
    pandas = pytest.importorskip("pandas")
    sim = nimbra.simulate(2_000, seed=1)
    frame = pandas.DataFrame(sim.table())
    locs = nimbra.from_table(frame)
    assert np.array_equal(locs.coords, sim.coords) and np.array_equal(locs.frames, sim.frames)
    structured = np.zeros(3, dtype=[("x", float), ("y", float), ("frame", int)])
    assert nimbra.from_table(structured).columns == {"x": "x", "y": "y", "frame": "frame"}


@pytest.mark.parametrize(
    ("table", "keywords", "message"),
    [
        ({"x": 1, "x [nm]": 1, "y": 1, "frame": 1}, {}, r"more than one column could be x: 'x', 'x \[nm\]'"),
        ({"y": 1, "frame": 1}, {}, "no column for x found among: 'y', 'frame'"),
        ({"x": 1, "y": 1}, {}, "no column for frame found"),
        ({"x": 1, "y": 1, "frame": 1}, {"x": "u"}, "column 'u' for x is not in the table"),
        (
            {"x [nm]": [1.0], "y [nm]": [1.0], "frame": [1], "uncertainty [px]": [1.0]},
            {},
            "the coordinates and the precision are in different units",
        ),
        ({"x": 1, "y": 1, "frame": 1}, {"dims": 4}, "dims must be 2 or 3"),
        ({"x": 1, "y": 1, "frame": 1}, {"dims": 3}, "no column for z found"),
    ],
    ids=["ambiguous", "no-x", "no-frame", "named-missing", "units", "dims", "no-z"],
)
def test_what_cannot_be_read_is_named(table, keywords, message):
    with pytest.raises(ValueError, match=message):
        nimbra.from_table(table, **keywords)


def test_named_columns_and_a_number_for_the_precision():
    table = {"a": np.ones(4), "b": np.zeros(4), "x": np.full(4, 7.0), "f": np.arange(4)}
    locs = nimbra.from_table(table, x="a", y="b", frame="f", precision=12.5)
    assert locs.columns == {"x": "a", "y": "b", "frame": "f"}
    assert locs.precision == 12.5 and locs.coords[0].tolist() == [1.0, 0.0]
    with pytest.raises(TypeError, match="table must be a pandas DataFrame"):
        nimbra.from_table([1, 2, 3])


def test_a_table_goes_straight_into_the_estimator():
    sim = nimbra.simulate(20_000, n_frames=4_000, seed=3)
    result = nimbra.estimate_drift(*nimbra.from_table(sim.table()), n_threads=2, seed=0)
    assert result.status == "ok"


def test_simulations_are_reproducible_and_carry_their_truth():
    a = nimbra.simulate(5_000, dims=3, structure="mixed", drift="jump", seed=4, first_frame=10)
    b = nimbra.simulate(5_000, dims=3, structure="mixed", drift="jump", seed=4, first_frame=10)
    assert np.array_equal(a.coords, b.coords) and np.array_equal(a.frames, b.frames)
    assert a.frames.min() >= 10 and np.all(np.diff(a.frames) >= 0)
    assert a.true_drift.shape == (20_000, 3) and np.all(a.true_drift[0] == 0)
    signal = a.site_of >= 0
    residual = a.coords[signal] - a.sites[a.site_of[signal]] - a.drift_at(a.frames[signal])
    # What is left is the localization noise, z twice as wide as x and y.
    assert np.allclose(np.std(residual / a.precision[signal], axis=0), 1.0, atol=0.05)
    assert np.allclose(a.precision[:, 2], 2 * a.precision[:, 0])
    assert np.abs(np.diff(a.true_drift[:, :2], axis=0)).max() > 40  # the jump
    assert a.rms_error(a.drift_at(a.frames)).tolist() == [0.0, 0.0, 0.0]


@pytest.mark.parametrize(
    ("keywords", "message"),
    [
        (dict(dims=4), "dims must be 2 or 3"),
        (dict(structure="lattice"), "structure must be one of"),
        (dict(blinking="fast"), "blinking must be one of"),
        (dict(drift="wobbly"), "drift must be one of"),
        (dict(drift=np.zeros((3, 2))), r"drift given as an array must be \(n_frames, dims\)"),
        (dict(background=1.0), r"background must lie in \[0, 1\)"),
        (dict(n_frames=0), "n_frames and n_localizations must be positive"),
    ],
    ids=["dims", "structure", "blinking", "drift", "drift-array", "background", "frames"],
)
def test_simulate_refuses_what_it_cannot_make(keywords, message):
    with pytest.raises(ValueError, match=message):
        nimbra.simulate(1_000, **keywords)
