"""Checking and converting what the caller passes: every check runs on a
copy made once, so that nothing the caller does to their arrays meanwhile
changes what was checked, and the caller's arrays are never written."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray


def _as_array(value: Any, name: str) -> NDArray[Any]:
    try:
        # A pandas column or frame, a list or an array alike; copied, so that
        # what is checked is what is used.
        array = np.array(value, copy=True)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} must be array-like") from error
    if array.dtype == object:
        raise TypeError(f"{name} must hold numbers")
    return array


def working_coordinates(coords: ArrayLike) -> tuple[NDArray[np.float64], int]:
    """The localizations as an (n, 3) float64 copy (z = 0 for 2-D data) and
    their dimension: one copy, made straight into the array the estimate
    works on, and checked there."""
    try:
        array = np.asarray(coords)
    except (TypeError, ValueError) as error:
        raise TypeError("coords must be array-like") from error
    if array.dtype == object:
        raise TypeError("coords must hold numbers")
    if array.ndim != 2 or array.shape[1] not in (2, 3):
        raise ValueError("coords must be (n, 2) or (n, 3)")
    if not (np.issubdtype(array.dtype, np.floating) or np.issubdtype(array.dtype, np.integer)):
        raise TypeError("coords must hold real numbers")
    n, dims = array.shape
    work = np.zeros((n, 3))
    work[:, :dims] = array
    if not np.isfinite(work).all():
        raise ValueError("coords must be finite")
    return work, dims


def coordinates(coords: ArrayLike) -> NDArray[np.float64]:
    array = _as_array(coords, "coords")
    if array.ndim != 2 or array.shape[1] not in (2, 3):
        raise ValueError("coords must be (n, 2) or (n, 3)")
    if not (np.issubdtype(array.dtype, np.floating) or np.issubdtype(array.dtype, np.integer)):
        raise TypeError("coords must hold real numbers")
    out = np.ascontiguousarray(array, np.float64)
    if not np.isfinite(out).all():
        raise ValueError("coords must be finite")
    return out


def frame_numbers(frames: ArrayLike, n: int) -> NDArray[np.int64]:
    array = _as_array(frames, "frames")
    if array.ndim != 1 or array.shape[0] != n:
        raise ValueError("frames must be (n,), one per localization")
    if np.issubdtype(array.dtype, np.bool_):
        raise TypeError("frames must be integers")
    if np.issubdtype(array.dtype, np.integer):
        if array.dtype == np.uint64 and n and int(array.max()) > np.iinfo(np.int64).max:
            raise ValueError("frames must fit in 64-bit integers")
        return np.ascontiguousarray(array, np.int64)
    if np.issubdtype(array.dtype, np.floating):
        # Tables read from text often hold frame numbers as floats.
        if not np.isfinite(array).all() or np.any(array != np.round(array)):
            raise ValueError("frames must be whole numbers")
        if n and np.abs(array).max() >= 2.0**62:
            raise ValueError("frames must fit in 64-bit integers")
        return np.ascontiguousarray(array, np.int64)
    raise TypeError("frames must be integers")


def precision_medians(precision: ArrayLike | None, n: int, dims: int) -> NDArray[np.float64]:
    """The median precision per axis, (dims,), of a precision given as a
    number for every axis, one value per axis, one per localization (every
    axis) or one per localization and axis; every value checked. A column
    at a time, so that tens of millions of localizations cost one column's
    copy."""
    if precision is None:
        raise ValueError("precision is required: the localization precision in the units of coords")
    try:
        array = np.asarray(precision)
    except (TypeError, ValueError) as error:
        raise TypeError("precision must be array-like") from error
    if not (np.issubdtype(array.dtype, np.floating) or np.issubdtype(array.dtype, np.integer)):
        raise TypeError("precision must hold real numbers")
    if array.ndim == 0 or array.shape in ((dims,), (1, dims)) and not (array.ndim == 1 and n == dims):
        columns = [np.array(array, np.float64, copy=True).reshape(-1)]
        per_axis = columns[0] if columns[0].size == dims else np.repeat(columns[0], dims)
        if not (np.isfinite(per_axis).all() and (per_axis > 0).all()):
            raise ValueError("precision must be positive and finite")
        return per_axis
    if array.shape == (n,):
        column = np.array(array, np.float64, copy=True)
        medians = [_checked_median(column)] * dims
    elif array.shape == (n, dims):
        medians = [_checked_median(np.array(array[:, axis], np.float64, copy=True)) for axis in range(dims)]
    else:
        raise ValueError("precision must be a number, (d,) per axis, (n,) or (n, d)")
    return np.array(medians)


def _checked_median(column: NDArray[np.float64]) -> float:
    if not (np.isfinite(column).all() and (column > 0).all()):
        raise ValueError("precision must be positive and finite")
    return float(np.median(column))


def bound(max_drift: ArrayLike | None, dims: int) -> NDArray[np.float64] | None:
    if max_drift is None:
        return None
    array = _as_array(max_drift, "max_drift").astype(np.float64)
    if array.ndim == 0:
        array = np.full(dims, float(array))
    if array.shape != (dims,) or not (np.isfinite(array).all() and (array > 0).all()):
        raise ValueError("max_drift must be a positive number or one per axis")
    return array


def thread_request(n_threads: object) -> int:
    if isinstance(n_threads, bool) or not isinstance(n_threads, (int, np.integer)):
        raise TypeError("n_threads must be an integer")
    if n_threads < 0:
        raise ValueError("n_threads must be 0 (every core) or positive")
    return int(min(n_threads, 1024))
