"""Property-based tests of all three functions on arbitrary inputs: shapes of
0 to 3 dimensions, every kind of dtype, non-contiguous and read-only views,
NaN, infinities, huge and negative values, indices out of range and any
n_threads. Each example either returns what the pure-Python references
compute or raises a documented exception with its message, and never changes
the caller's arrays. `pytest --fuzz-long` runs many more examples."""

import warnings

import _drift
import _render
import drift_reference
import numpy as np
import pytest
import render_reference
from hypothesis import example, given
from hypothesis import strategies as st

f32 = np.float32
WILD = [
    np.bool_,
    np.int8,
    np.int16,
    np.int32,
    np.int64,
    np.uint8,
    np.uint32,
    np.uint64,
    np.float16,
    np.float32,
    np.float64,
    np.complex64,
    np.object_,
]
SPECIAL = [0.0, -0.0, 1.0, -1.0, 1e-30, 1e30, 3e38, -3e38, 1e300, np.nan, np.inf, -np.inf]


def values(draw, shape, dtype, low, high):
    count = int(np.prod(shape))
    if np.issubdtype(dtype, np.bool_):
        return np.array(draw(st.lists(st.booleans(), min_size=count, max_size=count)), bool).reshape(shape)
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        ints = st.integers(max(low, info.min), min(high, info.max)) | st.sampled_from([info.min, info.max])
        return np.array(draw(st.lists(ints, min_size=count, max_size=count)), dtype).reshape(shape)
    floats = st.floats(low, high, allow_nan=False) | st.sampled_from(SPECIAL)
    data = draw(st.lists(floats, min_size=count, max_size=count))
    with np.errstate(all="ignore"):
        return np.array(data, dtype=np.float64).astype(dtype).reshape(shape)


def layout(draw, array):
    """The same values as a C-contiguous, strided, Fortran-ordered, read-only or
    unaligned array."""
    kind = draw(st.sampled_from(["plain", "strided", "readonly", "fortran", "unaligned"]))
    if kind == "unaligned" and array.dtype != object and array.dtype.itemsize > 1:
        # the same values one byte off their natural alignment
        unaligned = np.zeros(array.nbytes + 1, np.uint8)[1:].view(array.dtype).reshape(array.shape)
        unaligned[...] = array
        array = unaligned
    elif kind == "strided" and array.ndim:
        wide = np.repeat(array, 2, axis=-1)
        array = wide[..., ::2]
    elif kind == "fortran":
        array = np.asfortranarray(array)
    elif kind == "readonly":
        array = array.copy()
        array.setflags(write=False)
    return array


def shape_near(draw, wanted):
    """Mostly the wanted shape, sometimes any shape of 0 to 3 dimensions."""
    if draw(st.integers(0, 9)) < 8:
        return wanted
    return tuple(draw(st.lists(st.integers(0, 4), min_size=0, max_size=3)))


@st.composite
def drift_case(draw):
    n, pairs, n_seg = draw(st.integers(0, 10)), draw(st.integers(0, 25)), draw(st.integers(0, 4))
    typed = draw(st.booleans())
    coord_t = draw(st.sampled_from([np.float32, np.float64] if typed else WILD))
    index_t = draw(st.sampled_from([np.int32, np.int64]))
    pick = lambda: index_t if typed or draw(st.booleans()) else draw(st.sampled_from(WILD))
    arrays = dict(
        coords=values(draw, shape_near(draw, (n, 3)), coord_t, -1e3, 1e3),
        times=values(draw, shape_near(draw, (n,)), pick(), -1, n_seg + 1),
        idx_i=values(draw, shape_near(draw, (pairs,)), pick(), -2, n + 1),
        idx_j=values(draw, shape_near(draw, (pairs,)), pick(), -2, n + 1),
        mu=values(draw, shape_near(draw, (n_seg, 3)), draw(st.sampled_from([np.float64] + WILD)), -50, 50),
    )
    arrays = {k: layout(draw, v) for k, v in arrays.items()}
    scalars = dict(
        sigma=draw(st.sampled_from([1.0, 0.5, 0.0, -2.0, np.nan, 1e200])),
        sigma_factor=draw(st.sampled_from([2.0, 1.0, 1e-3])),
        n_threads=draw(st.integers(-3, 3 * pairs + 3)),
    )
    return arrays, scalars, draw(st.sampled_from([0.0, 1.0, 3.0, -1.0, np.nan]))


def forced(a, dtype):
    """a converted as a forced cast converts it, or None where that fails. A
    dropped imaginary part or an overflow warns, and warnings are errors here,
    inside the modules' conversions as well."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            return np.asarray(a).astype(dtype, order="C")
        except (TypeError, ValueError, Warning):
            return None


def safe(a, to):
    # An array, not its dtype: NumPy before 2 casts a 0-d array by its value,
    # and so do the modules' conversions there (a 0-d uint64 0 passes as int32).
    return a.dtype != np.dtype(object) and np.can_cast(a, to, "safe")


def drift_conversion(a):
    """The element types the overload chain settles on, or None for TypeError."""
    if forced(a["mu"], np.float64) is None:
        return None
    for coord_t in (np.float32, np.float64):
        for index_t in (np.int32, np.int64):
            if safe(a["coords"], coord_t) and all(safe(a[k], index_t) for k in ("times", "idx_i", "idx_j")):
                return coord_t, index_t
    return None


def drift_expectation(a):
    """The message the checks raise, or None when the call must succeed."""
    c, t, i, j, mu = (a[k] for k in ("coords", "times", "idx_i", "idx_j", "mu"))
    if c.ndim != 2 or c.shape[1] != 3:
        return "coords must be (n, 3)"
    if mu.ndim != 2 or mu.shape[1] != 3:
        return "mu must be (n_segments, 3)"
    if t.ndim != 1 or t.shape[0] != c.shape[0]:
        return "times must be (n,), one per localization"
    if i.ndim != 1 or j.ndim != 1 or i.size != j.size:
        return "idx_i and idx_j must be matching 1-D arrays"
    n, n_seg = c.shape[0], mu.shape[0]
    for p in range(i.size):
        if not (0 <= int(i[p]) < n and 0 <= int(j[p]) < n):
            return "idx_i and idx_j must lie in [0, n)"
        if not (0 <= int(t[int(i[p])]) < n_seg and 0 <= int(t[int(j[p])]) < n_seg):
            return "times must lie in [0, n_segments) for every paired localization"
    return None


def snapshot(arrays):
    return {k: (np.asarray(v).dtype, np.asarray(v).tobytes()) for k, v in arrays.items() if isinstance(v, np.ndarray)}


def same_bits(a, b):
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same_bits(x, y) for x, y in zip(a, b, strict=True))
    if a is None or b is None:
        return a is None and b is None
    return np.asarray(a, np.float64).tobytes() == np.asarray(b, np.float64).tobytes()


ZERO_D_UINT64 = (
    dict(
        coords=np.zeros((0, 3), bool),
        times=np.zeros(0, np.int32),
        idx_i=np.zeros(0, np.int32),
        idx_j=np.array(0, np.uint64),
        mu=np.zeros((0, 3)),
    ),
    dict(sigma=1.0, sigma_factor=2.0, n_threads=0),
    0.0,
)


@given(drift_case(), st.booleans())
@example(ZERO_D_UINT64, True)
@example(ZERO_D_UINT64, False)
def test_drift_functions_on_arbitrary_input(case, cost):
    arrays, scalars, cutoff = case
    before = snapshot(arrays)
    args = [arrays[k] for k in ("coords", "times", "idx_i", "idx_j", "mu")]
    s, sf, k = scalars["sigma"], scalars["sigma_factor"], scalars["n_threads"]
    call = (
        (lambda: _drift.cost_and_gradient(*args, s, sf, cutoff, k))
        if cost
        else (lambda: _drift.overlap_per_segment(*args, s, sf, k))
    )
    types = drift_conversion(arrays)
    if types is None:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()
    else:
        message = drift_expectation(arrays)
        if message is not None:
            with pytest.raises(ValueError) as info:
                call()
            assert str(info.value) == message
        else:
            coord_t, _ = types
            values_ = [
                np.asarray(arrays["coords"]).astype(coord_t),
                *(np.asarray(a).astype(np.int64) for a in args[1:4]),
                np.asarray(arrays["mu"]).astype(np.float64),
            ]
            with np.errstate(all="ignore"):
                want = (
                    drift_reference.cost_and_gradient(*values_, s, sf, cutoff, k)
                    if cost
                    else drift_reference.overlap_per_segment(*values_, s, sf, k)
                )
            assert same_bits(call(), want)
    assert snapshot(arrays) == before


@st.composite
def render_case(draw):
    n = draw(st.integers(0, 8))
    gaussian = draw(st.booleans())
    pick = lambda: draw(st.sampled_from([np.float32] * 4 + WILD))
    per_loc = lambda: shape_near(draw, draw(st.sampled_from([(n,), (1,), (n, 1), ()])))
    color_shape = draw(st.sampled_from([(n, 3), (n, 3), (0, 3), (0,), (n, 4), (3 * n,)]))
    arrays = dict(
        x=values(draw, shape_near(draw, (n,)), pick(), -3, 14),
        y=values(draw, shape_near(draw, (n,)), pick(), -3, 14),
        sigma_x=values(draw, per_loc(), pick(), -1, 8),
        sigma_y=values(draw, per_loc(), pick(), -1, 8),
        weight=values(draw, per_loc(), pick(), -2, 2),
        color=values(draw, shape_near(draw, color_shape), pick(), 0, 1),
    )
    arrays = {k: layout(draw, v) for k, v in arrays.items()}
    scalars = dict(
        x0=draw(st.sampled_from([0.0, -1.5, 0.1, 1e300, np.nan])),
        y0=draw(st.sampled_from([0.0, 2.25, -0.1])),
        pixelsize=draw(st.sampled_from([1.0, 0.75, 2.0, 0.0, -1.0, np.nan, 1e-50, np.inf])),
        nx=draw(st.integers(-1, 12)),
        ny=draw(st.integers(-1, 12)),
        gaussian=gaussian,
        roiks=draw(st.sampled_from([2.7, 0.0, -0.5, 1.0, 6.0])),
        max_halfwidth=draw(st.sampled_from([512, 0, -1, 2, 7])),
        n_threads=draw(st.integers(-3, 16)),
    )
    return arrays, scalars


def render_expectation(a, s):
    x, y, sx, sy, w, c = (a[k] for k in ("x", "y", "sigma_x", "sigma_y", "weight", "color"))
    if x.ndim != 1 or y.ndim != 1 or x.shape[0] != y.shape[0]:
        return "x and y must be matching 1-D arrays"
    if s["nx"] < 1 or s["ny"] < 1:
        return "the image must have a positive size"
    with np.errstate(all="ignore"):
        if not f32(s["pixelsize"]) > 0:
            return "pixelsize must be positive"
        if not np.isfinite(f32(s["pixelsize"])):
            return "pixelsize must be finite"
    n = x.size
    if c.size and (c.ndim != 2 or c.shape[0] != n or c.shape[1] != 3):
        return "color must have shape (n, 3)"
    stride = lambda arr, name: 0 if arr.size == 1 else 1 if arr.size == n else name
    if s["gaussian"] and stride(sx, "sigma") == "sigma":
        return "sigma must have one value per localization, or one in total"
    if stride(w, "weight") == "weight":
        return "weight must have one value per localization, or one in total"
    if s["gaussian"] and stride(sy, "sigma") != stride(sx, "sigma"):
        return (
            "sigma must have one value per localization, or one in total"
            if stride(sy, "sigma") == "sigma"
            else "sigma_x and sigma_y must broadcast alike"
        )
    return None


@given(render_case())
def test_render_on_arbitrary_input(case):
    arrays, s = case
    before = snapshot(arrays)
    converted = {k: forced(v, np.float32) for k, v in arrays.items()}
    names = ("x", "y", "sigma_x", "sigma_y", "weight", "color")
    call = lambda: _render.render(
        *(arrays[k] for k in names),
        s["x0"],
        s["y0"],
        s["pixelsize"],
        s["nx"],
        s["ny"],
        s["gaussian"],
        s["roiks"],
        s["max_halfwidth"],
        s["n_threads"],
    )
    if any(v is None for v in converted.values()):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()
    else:
        message = render_expectation(converted, s)
        if message is not None:
            with pytest.raises(ValueError) as info:
                call()
            assert str(info.value) == message
        else:
            with np.errstate(all="ignore"), warnings.catch_warnings():
                warnings.simplefilter("ignore")
                x0, y0, px, roiks = (f32(s[k]) for k in ("x0", "y0", "pixelsize", "roiks"))
                want = render_reference.render(
                    *(converted[k] for k in names),
                    x0,
                    y0,
                    px,
                    s["nx"],
                    s["ny"],
                    s["gaussian"],
                    roiks,
                    s["max_halfwidth"],
                )
            got = call()
            assert got[2] == want[2] and type(got[2]) is int
            assert got[0].tobytes() == want[0].tobytes()
            assert (got[1] is None) == (want[1] is None)
            if got[1] is not None:
                assert got[1].tobytes() == want[1].tobytes()
    assert snapshot(arrays) == before
