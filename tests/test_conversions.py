"""Arguments that are not ndarrays: array-likes that carry their own element
type are held to the rule of an ndarray of that type and converted once per
call; a scalar's or an array-like's own exception propagates as itself, and
only a refusal to convert ends in the overloads' TypeError."""

import _drift
import _render
import numpy as np
import pytest


class ArrayLike:
    """An object NumPy converts through __array__, as pandas and dask
    objects are; counts how often it is converted."""

    def __init__(self, values, error=None):
        self.values, self.error, self.conversions = np.asarray(values), error, 0

    def __array__(self, dtype=None, copy=None):
        self.conversions += 1
        if self.error is not None:
            raise self.error
        return self.values if dtype is None else self.values.astype(dtype)


class Interface:
    """An object NumPy converts through __array_interface__ (xarray's and
    many buffers' way)."""

    def __init__(self, values):
        self.values = np.ascontiguousarray(values)
        self.__array_interface__ = self.values.__array_interface__


WRAPPERS = {
    "__array__": ArrayLike,
    "__array_interface__": Interface,
    "memoryview": lambda a: memoryview(np.ascontiguousarray(a)),
}


def precise_case():
    # Coordinates near 1e7 nm 0.05 nm apart: float32 would put both on one
    # value (0.0733 in the last round, against 0.9477 in float64).
    coords = np.array([[1e7, 0.0, 0.0], [1e7 + 0.05, 0.0, 0.0]])
    times = np.array([0, 0], np.int64)
    return coords, times, np.array([0]), np.array([1]), np.zeros((1, 3))


@pytest.mark.parametrize("wrap", WRAPPERS.values(), ids=WRAPPERS.keys())
def test_array_likes_reach_the_overload_their_values_fit(wrap):
    coords, times, idx_i, idx_j, mu = precise_case()
    expected = _drift.cost_and_gradient(coords, times, idx_i, idx_j, mu, 0.25, 1.0)
    got = _drift.cost_and_gradient(wrap(coords), wrap(times), wrap(idx_i), wrap(idx_j), wrap(mu), 0.25, 1.0)
    assert got[0] == expected[0] and got[1].tobytes() == expected[1].tobytes()
    # by keyword too
    got = _drift.overlap_per_segment(
        coords=wrap(coords), times=times, idx_i=idx_i, idx_j=wrap(idx_j), mu=mu, sigma=0.25, sigma_factor=1.0
    )
    want = _drift.overlap_per_segment(coords, times, idx_i, idx_j, mu, 0.25, 1.0)
    assert all(a.tobytes() == b.tobytes() for a, b in zip(got, want, strict=True))


@pytest.mark.parametrize("wrap", WRAPPERS.values(), ids=WRAPPERS.keys())
def test_array_like_indices_are_never_wrapped(wrap):
    coords, times, _, _, mu = precise_case()
    # 2^32 + 1 would be index 1 in 32 bits.
    with pytest.raises(ValueError, match=r"^idx_i and idx_j must lie in \[0, n\)$"):
        _drift.cost_and_gradient(coords, times, wrap(np.array([0])), wrap(np.array([2**32 + 1])), mu, 1.0, 1.0)


def test_an_array_like_is_converted_once_per_call():
    coords, times, idx_i, idx_j, mu = precise_case()
    wrapped = [ArrayLike(a) for a in (coords, times, idx_i, idx_j, mu)]
    _drift.cost_and_gradient(*wrapped, 0.25, 1.0)
    _drift.overlap_per_segment(*wrapped, 0.25, 1.0)
    assert [w.conversions for w in wrapped] == [2] * 5


def test_lists_keep_the_single_precision_path():
    coords, times, idx_i, idx_j, mu = precise_case()
    as_lists = [a.tolist() for a in (coords, times, idx_i, idx_j, mu)]
    single = [coords.astype(np.float32), times.astype(np.int32), idx_i.astype(np.int32), idx_j.astype(np.int32), mu]
    assert _drift.cost_and_gradient(*as_lists, 0.25, 1.0)[0] == _drift.cost_and_gradient(*single, 0.25, 1.0)[0]


class Raising:
    """A number whose conversions raise the given exception."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error

    def __index__(self):
        raise self.error

    def __bool__(self):
        raise self.error


def drift_call(**change):
    coords, times, idx_i, idx_j, mu = precise_case()
    args = dict(coords=coords, times=times, idx_i=idx_i, idx_j=idx_j, mu=mu, sigma=1.0, sigma_factor=1.0)
    args.update(change)
    return _drift.cost_and_gradient(**args)


def render_call(**change):
    args = dict(
        x=[1.0], y=[1.0], sigma_x=1.0, sigma_y=1.0, weight=1.0, color=[], x0=0.0, y0=0.0, pixelsize=1.0, nx=4, ny=4
    )
    args.update(gaussian=True)
    args.update(change)
    return _render.render(**args)


CALLS = {
    "sigma": lambda v: drift_call(sigma=v),
    "drift n_threads": lambda v: drift_call(n_threads=v),
    "coords": lambda v: drift_call(coords=v),
    "pixelsize": lambda v: render_call(pixelsize=v),
    "nx": lambda v: render_call(nx=v),
    "gaussian": lambda v: render_call(gaussian=v),
    "x": lambda v: render_call(x=v),
}


def raising(name, error):
    return ArrayLike(np.zeros((2, 3)), error) if name in ("coords", "x") else Raising(error)


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError, ZeroDivisionError])
@pytest.mark.parametrize("name", CALLS)
def test_an_arguments_own_exception_propagates(name, error):
    with pytest.raises(error, match="^raised by the argument$"):
        CALLS[name](raising(name, error("raised by the argument")))


@pytest.mark.parametrize("name", CALLS)
def test_a_refusal_to_convert_is_a_type_error(name):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        CALLS[name](raising(name, TypeError("not a number")))


@pytest.mark.parametrize("side", [2**31 - 1, 2**30])
def test_an_image_too_big_for_memory_raises_memory_error(side):
    # 2^31 - 1 squared float32 pixels are past what NumPy can describe (it
    # said "array is too big"); 2^30 squared just past what it can allocate.
    with pytest.raises(MemoryError):
        _render.render([], [], 1.0, 1.0, 1.0, [], 0.0, 0.0, 1.0, side, side, False)
