"""The numbers _drift returns: bit-exact against an independent reference for
every slot count, the cutoff rule, edge cases, the gradient, and the index
contract that keeps every read and write inside the arrays."""

import math

import _drift
import drift_reference as ref
import numpy as np
import pytest
from conftest import as_types, make_drift_case
from test_drift_interface import ARGS, COMBINATIONS, FUNCTIONS, assert_same, call

THREADS = [1, 2, 3, 7, 16, 64, 300, 1000]  # 300 = one pair per slot; 1000 is capped to 300


@pytest.mark.parametrize("n_threads", THREADS)
@pytest.mark.parametrize("name", FUNCTIONS)
def test_matches_reference_for_every_slot_count(name, n_threads):
    case = make_drift_case(seed=n_threads)
    ours, theirs = FUNCTIONS[name]
    assert_same(call(ours, case, 1.25, 2.0, n_threads=n_threads), call(theirs, case, 1.25, 2.0, n_threads=n_threads))


@pytest.mark.parametrize("coord_dtype", [np.float32, np.float64])
def test_cutoff_matches_reference(coord_dtype):
    # Cutoffs that keep 1.5, 2, 11, 46 and 86 % of the pairs, over some
    # thirty blocks of pairs: blocks that keep about half are read without a
    # branch on each pair's fate, the others with one.
    case = as_types(make_drift_case(spread=6.0, n_pairs=2000), coord_dtype, np.int64)
    for cutoff in (0.5, 1.0, 2.5, 5.0, 8.0):
        for k in (1, 4):
            assert_same(
                call(_drift.cost_and_gradient, case, 1.0, 2.0, cutoff, k),
                call(ref.cost_and_gradient, case, 1.0, 2.0, cutoff, k),
            )


@pytest.mark.parametrize("name", FUNCTIONS)
def test_single_slot_is_the_plain_pair_order_sum(name, drift_case):
    ours, _ = FUNCTIONS[name]
    if name == "cost_and_gradient":
        s = 2.0
        total = 0.0
        for p in range(len(drift_case["idx_i"])):
            one = {**drift_case, "idx_i": drift_case["idx_i"][p : p + 1], "idx_j": drift_case["idx_j"][p : p + 1]}
            total = total + call(ours, one, 1.0, s, n_threads=1)[0]
        assert call(ours, drift_case, 1.0, s, n_threads=1)[0] == total
    else:
        # counts are whole numbers: the slot count cannot change them
        counts = [call(ours, drift_case, 1.0, 2.0, n_threads=k)[2] for k in (1, 2, 5)]
        assert all(np.array_equal(counts[0], c) for c in counts)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_repeated_calls_are_bit_identical(name, drift_case):
    ours, _ = FUNCTIONS[name]
    first = call(ours, drift_case, 1.0, 2.0, n_threads=3)
    for _ in range(5):
        assert_same(call(ours, drift_case, 1.0, 2.0, n_threads=3), first)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_element_types_do_not_change_the_bits(name, drift_case):
    ours, _ = FUNCTIONS[name]
    results = [call(ours, as_types(drift_case, c, i), 1.0, 2.0, n_threads=2) for c, i in COMBINATIONS]
    for r in results[1:]:
        assert_same(r, results[0])


def test_result_types_and_shapes(drift_case):
    cost, grad = call(_drift.cost_and_gradient, drift_case, 1.0, 2.0)
    assert type(cost) is float
    assert grad.dtype == np.float64 and grad.shape == (5, 3) and grad.strides == (24, 8)
    assert grad.flags.c_contiguous and grad.flags.writeable
    stats = call(_drift.overlap_per_segment, drift_case, 1.0, 2.0)
    assert type(stats) is tuple and len(stats) == 3
    for a in stats:
        assert a.dtype == np.float64 and a.shape == (5,) and a.flags.c_contiguous and a.flags.writeable


@pytest.mark.parametrize("n_threads", [0, 1, 4])
@pytest.mark.parametrize("n_segments", [0, 4])
def test_no_pairs(n_threads, n_segments):
    case = make_drift_case(n_segments=max(n_segments, 1), n_pairs=0)
    case["mu"] = np.zeros((n_segments, 3))
    cost, grad = call(_drift.cost_and_gradient, case, 1.0, 2.0, n_threads=n_threads)
    assert cost == 0.0 and grad.shape == (n_segments, 3) and not grad.any()
    for a in call(_drift.overlap_per_segment, case, 1.0, 2.0, n_threads=n_threads):
        assert a.shape == (n_segments,) and not a.any()


def two_points(separation, segments=(0, 1), drift=((0, 0, 0), (0, 0, 0))):
    coords = np.array([[0.0, 0.0, 0.0], [separation, 0.0, 0.0]])
    return dict(
        coords=coords,
        times=np.array(segments),
        idx_i=np.array([0]),
        idx_j=np.array([1]),
        mu=np.array(drift, dtype=np.float64),
    )


def test_cutoff_radius_is_inclusive():
    # s = 2 and cutoff 1.5: radius 3, r^2 = 9 exactly
    at = call(_drift.cost_and_gradient, two_points(3.0), 1.0, 2.0, 1.5)
    assert at[0] == math.exp(-9.0 * (1 / 16)) * 0.5
    beyond = call(_drift.cost_and_gradient, two_points(np.nextafter(3.0, 4.0)), 1.0, 2.0, 1.5)
    assert beyond[0] == 0.0 and not beyond[1].any()


@pytest.mark.parametrize("cutoff", [0.0, -1.0, float("nan")])
def test_non_positive_or_nan_cutoff_is_exact(cutoff):
    far = two_points(100.0)
    exact = call(_drift.cost_and_gradient, far, 1.0, 2.0)
    assert_same(call(_drift.cost_and_gradient, far, 1.0, 2.0, cutoff), exact)
    assert exact[0] > 0.0


def test_pair_with_itself():
    case = two_points(0.0)
    case["coords"][0] = [1.5, -2.0, 7.25]
    case["idx_j"] = np.array([0])
    cost, grad = call(_drift.cost_and_gradient, case, 1.5, 2.0)
    assert cost == 1.0 / 3.0 and not grad.any()
    assert not any(a.any() for a in call(_drift.overlap_per_segment, case, 1.5, 2.0))


def test_same_segment_pair_counts_in_cost_not_in_statistics():
    case = two_points(1.0, segments=(1, 1))
    cost, grad = call(_drift.cost_and_gradient, case, 1.0, 2.0)
    assert cost > 0.0 and np.allclose(grad, 0.0, atol=1e-15)
    assert not any(a.any() for a in call(_drift.overlap_per_segment, case, 1.0, 2.0))


@pytest.mark.parametrize("cutoff", [0.0, 3.0])
def test_gradient_matches_finite_differences(cutoff):
    case = make_drift_case(n=40, n_pairs=200, spread=8.0, seed=7)
    _, grad = call(_drift.cost_and_gradient, case, 1.0, 2.0, cutoff)
    h = 1e-6
    for t in range(case["mu"].shape[0]):
        for c in range(3):
            up, down = case["mu"].copy(), case["mu"].copy()
            up[t, c] += h
            down[t, c] -= h
            f_up = call(_drift.cost_and_gradient, {**case, "mu": up}, 1.0, 2.0, cutoff)[0]
            f_down = call(_drift.cost_and_gradient, {**case, "mu": down}, 1.0, 2.0, cutoff)[0]
            assert grad[t, c] == pytest.approx((f_up - f_down) / (2 * h), rel=1e-5, abs=1e-8)


def test_statistics_properties(drift_case):
    observed, null, counts = call(_drift.overlap_per_segment, drift_case, 1.0, 2.0, n_threads=2)
    swapped = {**drift_case, "idx_i": drift_case["idx_j"], "idx_j": drift_case["idx_i"]}
    assert_same(call(_drift.overlap_per_segment, swapped, 1.0, 2.0, n_threads=2), (observed, null, counts))
    t = drift_case["times"]
    cross = np.count_nonzero(t[drift_case["idx_i"]] != t[drift_case["idx_j"]])
    assert counts.sum() == 2 * cross
    # equal drift rows: the correction cancels exactly
    flat = {**drift_case, "mu": np.tile([1.5, -0.25, 3.0], (5, 1))}
    obs_flat, null_flat, _ = call(_drift.overlap_per_segment, flat, 1.0, 2.0)
    assert obs_flat.tobytes() == null_flat.tobytes()
    # a pair listed twice counts twice
    doubled = {**drift_case, "idx_i": np.tile(drift_case["idx_i"], 2), "idx_j": np.tile(drift_case["idx_j"], 2)}
    assert np.array_equal(call(_drift.overlap_per_segment, doubled, 1.0, 2.0)[2], 2 * counts)


def test_coincident_points_in_two_segments_add_one_over_s():
    observed, null, counts = call(_drift.overlap_per_segment, two_points(0.0), 2.0, 2.0)
    assert observed.tolist() == null.tolist() == [0.25, 0.25] and counts.tolist() == [1.0, 1.0]


def test_zero_kernel_width_gives_nan_overlap_but_exact_counts(drift_case):
    observed, null, counts = call(_drift.overlap_per_segment, drift_case, 0.0, 2.0)
    touched = counts > 0
    assert np.isnan(observed[touched]).all() and np.isnan(null[touched]).all()
    assert np.array_equal(counts, call(_drift.overlap_per_segment, drift_case, 1.0, 2.0)[2])


PAIR_MSG = "idx_i and idx_j must lie in [0, n)"
SEGMENT_MSG = "times must lie in [0, n_segments) for every paired localization"


@pytest.mark.parametrize(
    "array,position,value,message",
    [
        ("idx_i", 0, 60, PAIR_MSG),
        ("idx_j", 299, -1, PAIR_MSG),
        ("idx_i", 150, -(2**31), PAIR_MSG),
        ("times", "paired", 5, SEGMENT_MSG),
        ("times", "paired", -1, SEGMENT_MSG),
    ],
    ids=["idx-too-large", "idx-negative", "idx-most-negative", "segment-too-large", "segment-negative"],
)
@pytest.mark.parametrize("n_threads", [1, 2, 7])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("name", FUNCTIONS)
def test_index_contract_is_enforced(name, index_dtype, n_threads, array, position, value, message, drift_case):
    case = as_types(drift_case, np.float64, index_dtype)
    if position == "paired":
        position = int(case["idx_j"][200])
    case[array][position] = value
    before = {k: case[k].copy() for k in ARGS}
    ours, _ = FUNCTIONS[name]
    with pytest.raises(ValueError) as info:
        call(ours, case, 1.0, 2.0, n_threads=n_threads)
    assert str(info.value) == message
    for k in ARGS:
        assert np.array_equal(case[k], before[k])


def test_first_bad_pair_decides_the_message(drift_case):
    """Both kinds of error in one call: the one at the lower pair position is
    reported, whichever worker meets its error first."""
    case = dict(drift_case)
    case["times"] = drift_case["times"].copy()
    case["idx_i"] = drift_case["idx_i"].copy()
    case["times"][case["idx_i"][10]] = 99
    case["idx_i"][250] = 1000
    for k in (1, 2, 3):
        with pytest.raises(ValueError, match="times must lie"):
            call(_drift.cost_and_gradient, case, 1.0, 2.0, n_threads=k)


def test_segments_no_pair_reaches_are_not_checked(drift_case):
    case = dict(drift_case)
    unused = sorted(set(range(60)) - set(case["idx_i"]) - set(case["idx_j"]))
    case["times"] = case["times"].copy()
    case["times"][unused] = -5
    assert_same(
        call(_drift.cost_and_gradient, case, 1.0, 2.0, n_threads=2),
        call(ref.cost_and_gradient, drift_case, 1.0, 2.0, n_threads=2),
    )


@pytest.mark.parametrize("n_threads", [1, 2])
def test_exponentials_over_the_whole_range(n_threads):
    """Each pair alone in its own two segments, so observed holds exactly
    exp(-q a) b; the separations span tiny, ordinary and underflowing
    exponents, so every path of the exponential is compared with math.exp."""
    rng = np.random.default_rng(11)
    pairs = 20_000
    exponent = np.concatenate(
        [
            rng.uniform(0, 1e-15, 500),
            rng.uniform(0, 8, 9_000),
            rng.uniform(0, 800, 10_000),
            [0.0, 511.9, 512.0, 745.1, 746.0] * 100,
        ]
    )
    direction = rng.normal(size=(pairs, 3))
    direction /= np.linalg.norm(direction, axis=1, keepdims=True)
    s = 2.0
    offset = direction * np.sqrt(exponent * 4 * s * s)[:, None]
    coords = np.empty((2 * pairs, 3))
    coords[0::2] = rng.uniform(-50, 50, (pairs, 3))
    coords[1::2] = coords[0::2] + offset
    case = dict(
        coords=coords,
        times=np.arange(2 * pairs),
        idx_i=np.arange(0, 2 * pairs, 2),
        idx_j=np.arange(1, 2 * pairs, 2),
        mu=np.zeros((2 * pairs, 3)),
    )
    observed, null, _ = call(_drift.overlap_per_segment, case, 1.0, s, n_threads=n_threads)
    d = coords[0::2] - coords[1::2]
    q = (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]
    a, b = 1.0 / ((s + s) * (s + s)), 1.0 / s
    expected = np.array([math.exp(v) * b for v in (-q * a)])
    assert observed[0::2].tobytes() == expected.tobytes() == observed[1::2].tobytes()
    assert null.tobytes() == observed.tobytes()


def padded(case, extra=3000):
    """The case with many localizations no pair uses (their segments out of
    range, which no pair reaches): with fewer pairs than an eighth of the
    localizations, a call reads them straight from the caller's arrays
    instead of making a table of all of them."""
    out = dict(case)
    out["coords"] = np.vstack([case["coords"], np.full((extra, 3), 1000.0)])
    out["times"] = np.concatenate([case["times"], np.full(extra, 999, case["times"].dtype)])
    return out


@pytest.mark.parametrize("n_threads", [1, 3, 300])
@pytest.mark.parametrize("coord_dtype,index_dtype", COMBINATIONS, ids=lambda t: np.dtype(t).name)
@pytest.mark.parametrize("name", FUNCTIONS)
def test_few_pairs_among_many_localizations(name, coord_dtype, index_dtype, n_threads):
    case = as_types(padded(make_drift_case(seed=5)), coord_dtype, index_dtype)
    ours, theirs = FUNCTIONS[name]
    assert_same(call(ours, case, 1.25, 2.0, n_threads=n_threads), call(theirs, case, 1.25, 2.0, n_threads=n_threads))


@pytest.mark.parametrize("n_threads", [1, 2, 5, 300, 2**31 - 1])
@pytest.mark.parametrize("name", FUNCTIONS)
def test_few_pairs_among_many_segments(name, n_threads):
    # Each slot then lists the rows its pairs touch and only those join the
    # total; a huge n_threads makes a chunk of each pair, run on one thread.
    # Same bits as the slots added whole, in chunk order.
    case = make_drift_case(n=80, n_segments=6000, n_pairs=300, seed=9)
    case["times"] = np.random.default_rng(9).integers(0, 6000, 80)
    ours, theirs = FUNCTIONS[name]
    assert_same(call(ours, case, 1.25, 2.0, n_threads=n_threads), call(theirs, case, 1.25, 2.0, n_threads=n_threads))


@pytest.mark.parametrize("n_threads", [1, 2])
@pytest.mark.parametrize("name", FUNCTIONS)
def test_index_contract_with_few_pairs_among_many_localizations(name, n_threads, drift_case):
    ours, _ = FUNCTIONS[name]
    for array, value, message in [("idx_i", 3060, PAIR_MSG), ("times", 99, SEGMENT_MSG)]:
        case = padded(drift_case)
        case[array] = case[array].copy()
        position = 7 if array == "idx_i" else int(case["idx_j"][200])
        case[array][position] = value
        with pytest.raises(ValueError) as info:
            call(ours, case, 1.0, 2.0, n_threads=n_threads)
        assert str(info.value) == message


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64], ids=lambda t: np.dtype(t).name)
@pytest.mark.parametrize("name", FUNCTIONS)
def test_every_way_of_reading_the_localizations_gives_the_same_bits(name, index_dtype):
    """The same 70,000 pairs among 3,000 localizations, padded with unused ones
    to 300,000 (a table of 32-byte records), 520,000 (where those would pass
    the memory budget: positions and segments in two tables) and 600,000
    (fewer pairs than an eighth of the localizations: read straight from the
    arrays)."""
    case = as_types(make_drift_case(n=3000, n_segments=7, n_pairs=70_000, seed=8), np.float64, index_dtype)
    ours, _ = FUNCTIONS[name]
    for n_threads in (1, 3):
        results = [
            call(ours, padded(case, n - 3000), 1.25, 2.0, n_threads=n_threads) for n in (300_000, 520_000, 600_000)
        ]
        for r in results[1:]:
            assert_same(r, results[0])


@pytest.mark.parametrize("n_threads", [1, 2, 3])
@pytest.mark.parametrize("coord_dtype", [np.float32, np.float64], ids=lambda t: np.dtype(t).name)
@pytest.mark.parametrize("name", FUNCTIONS)
def test_a_bad_segment_late_in_a_large_table_is_found(name, coord_dtype, n_threads):
    """300,000 localizations, whose table several threads make in parts: one
    bad segment in the last part, reached by a pair, is reported."""
    case = make_drift_case(n=3000, n_segments=7, n_pairs=70_000, seed=8)
    n = 300_000
    case["coords"] = np.vstack([case["coords"], np.full((n - 3000, 3), 1000.0)]).astype(coord_dtype)
    case["times"] = np.concatenate([case["times"], np.zeros(n - 3000, np.int64)])
    case["idx_j"][500] = n - 1
    ours, _ = FUNCTIONS[name]
    call(ours, case, 1.25, 2.0, n_threads=n_threads)
    case["times"][n - 1] = 7
    with pytest.raises(ValueError) as info:
        call(ours, case, 1.25, 2.0, n_threads=n_threads)
    assert str(info.value) == SEGMENT_MSG


@pytest.mark.parametrize("n_threads", [1, 7])
@pytest.mark.parametrize("n, n_pairs", [(400, 20_000), (40_000, 4_000)], ids=["table", "direct"])
def test_many_more_segments_than_localizations_give_the_bits_of_the_segments_used(n, n_pairs, n_threads):
    # A call whose segments far outnumber its localizations numbers the ones
    # they lie in (those of its pairs' where it reads few pairs among many
    # localizations); its figures must be those of the same localizations
    # with the empty segments left out, and zero for those.
    rng = np.random.default_rng(3)
    n_seg = 150_000  # enough that even one thread's slots would be numbered
    coords = rng.normal(0, 30, (n, 3))
    times = rng.integers(0, n_seg, n)
    mu = rng.normal(0, 2, (n_seg, 3))
    i, j = rng.integers(0, n, (2, n_pairs))
    used, compact = np.unique(times, return_inverse=True)
    for float_type in (np.float32, np.float64):
        c = coords.astype(float_type)
        for cutoff in (0.0, 2.5):
            many = _drift.cost_and_gradient(c, times, i, j, mu, 3.0, 2.0, cutoff, n_threads)
            few = _drift.cost_and_gradient(c, compact, i, j, mu[used], 3.0, 2.0, cutoff, n_threads)
            assert many[0] == few[0]
            assert many[1][used].tobytes() == few[1].tobytes()
            assert not np.delete(many[1], used, axis=0).any()
    for float_type in (np.float32, np.float64):
        many = _drift.overlap_per_segment(coords.astype(float_type), times, i, j, mu, 3.0, 2.0, n_threads)
        few = _drift.overlap_per_segment(coords.astype(float_type), compact, i, j, mu[used], 3.0, 2.0, n_threads)
        for a, b in zip(many, few, strict=True):
            assert a[used].tobytes() == b.tobytes()
            assert not np.delete(a, used).any()
