"""NIMBRA's drift cost function, compiled."""

from typing import Annotated, SupportsFloat, SupportsIndex, overload

import numpy
import numpy.typing

__version__: str
__vector__: dict[str, str]
__vector_candidates__: dict[str, dict[str, str]]

_Gradient = numpy.ndarray[tuple[int, int], numpy.dtype[numpy.float64]]
_PerSegment = numpy.ndarray[tuple[int], numpy.dtype[numpy.float64]]
_Float = SupportsFloat | SupportsIndex
# An integer or what has __index__: the module refuses a float such as 100.5.
_Int = SupportsIndex
_Drift = Annotated[numpy.typing.ArrayLike, numpy.float64]

# One overload per element-type combination the module takes as it is
# (arrays of exactly these types), in the module's order, then one for
# anything NumPy converts (lists give float32 / int32).

@overload
def cost_and_gradient(
    coords: numpy.typing.NDArray[numpy.float32],
    times: numpy.typing.NDArray[numpy.int32],
    idx_i: numpy.typing.NDArray[numpy.int32],
    idx_j: numpy.typing.NDArray[numpy.int32],
    mu: _Drift,
    sigma: _Float,
    sigma_factor: _Float,
    cutoff_sigmas: _Float = 0.0,
    n_threads: _Int = 0,
) -> tuple[float, _Gradient]:
    """Pair overlap and its gradient; cutoff_sigmas <= 0 is the exact kernel.

    Parameters
    ----------
    coords : ndarray of float32 or float64, shape (n, 3)
        x, y, z of each localization (nm in the examples).
    times : ndarray of int32 or int64, shape (n,)
        The time segment of each localization, in [0, n_segments).
    idx_i, idx_j : ndarray of the type of times, shape (P,)
        The two localizations of each pair.
    mu : array_like of float64, shape (n_segments, 3)
        The drift of each segment: a localization of segment t is corrected
        as ``coords - mu[t]``.
    sigma, sigma_factor : float
        Their product s is the kernel width, in the units of coords.
    cutoff_sigmas : float, optional
        Pairs farther apart than ``cutoff_sigmas * s`` after correction are
        left out; 0, negative or NaN keeps every pair.
    n_threads : int, optional
        Threads; 0 uses every core. A given count always gives the same bits.

    Returns
    -------
    cost : float
        The sum over pairs of ``exp(-|d|^2 / 4 s^2) / s``, d the separation
        of the two corrected localizations: largest at the right drift.
    gradient : ndarray of float64, shape (n_segments, 3)
        The derivative of cost with respect to mu.
    """

@overload
def cost_and_gradient(
    coords: numpy.typing.NDArray[numpy.float32],
    times: numpy.typing.NDArray[numpy.int64],
    idx_i: numpy.typing.NDArray[numpy.int64],
    idx_j: numpy.typing.NDArray[numpy.int64],
    mu: _Drift,
    sigma: _Float,
    sigma_factor: _Float,
    cutoff_sigmas: _Float = 0.0,
    n_threads: _Int = 0,
) -> tuple[float, _Gradient]: ...
@overload
def cost_and_gradient(
    coords: numpy.typing.NDArray[numpy.float64],
    times: numpy.typing.NDArray[numpy.int32],
    idx_i: numpy.typing.NDArray[numpy.int32],
    idx_j: numpy.typing.NDArray[numpy.int32],
    mu: _Drift,
    sigma: _Float,
    sigma_factor: _Float,
    cutoff_sigmas: _Float = 0.0,
    n_threads: _Int = 0,
) -> tuple[float, _Gradient]: ...
@overload
def cost_and_gradient(
    coords: numpy.typing.NDArray[numpy.float64],
    times: numpy.typing.NDArray[numpy.int64],
    idx_i: numpy.typing.NDArray[numpy.int64],
    idx_j: numpy.typing.NDArray[numpy.int64],
    mu: _Drift,
    sigma: _Float,
    sigma_factor: _Float,
    cutoff_sigmas: _Float = 0.0,
    n_threads: _Int = 0,
) -> tuple[float, _Gradient]: ...
@overload
def cost_and_gradient(
    coords: numpy.typing.ArrayLike,
    times: numpy.typing.ArrayLike,
    idx_i: numpy.typing.ArrayLike,
    idx_j: numpy.typing.ArrayLike,
    mu: _Drift,
    sigma: _Float,
    sigma_factor: _Float,
    cutoff_sigmas: _Float = 0.0,
    n_threads: _Int = 0,
) -> tuple[float, _Gradient]: ...
@overload
def overlap_per_segment(
    coords: numpy.typing.NDArray[numpy.float32],
    times: numpy.typing.NDArray[numpy.int32],
    idx_i: numpy.typing.NDArray[numpy.int32],
    idx_j: numpy.typing.NDArray[numpy.int32],
    mu: _Drift,
    sigma: _Float,
    sigma_factor: _Float,
    n_threads: _Int = 0,
) -> tuple[_PerSegment, _PerSegment, _PerSegment]:
    """(observed, null, counts) per time window, for quality control.

    Parameters
    ----------
    coords, times, idx_i, idx_j, mu, sigma, sigma_factor, n_threads
        As for `cost_and_gradient`, without a cutoff.

    Returns
    -------
    observed : ndarray of float64, shape (n_segments,)
        Per segment, the overlap of the pairs between it and another segment
        with the drift correction (pairs within one segment are ignored).
    null : ndarray of float64, shape (n_segments,)
        The same without the correction.
    counts : ndarray of float64, shape (n_segments,)
        How many such pairs each segment has.
    """

@overload
def overlap_per_segment(
    coords: numpy.typing.NDArray[numpy.float32],
    times: numpy.typing.NDArray[numpy.int64],
    idx_i: numpy.typing.NDArray[numpy.int64],
    idx_j: numpy.typing.NDArray[numpy.int64],
    mu: _Drift,
    sigma: _Float,
    sigma_factor: _Float,
    n_threads: _Int = 0,
) -> tuple[_PerSegment, _PerSegment, _PerSegment]: ...
@overload
def overlap_per_segment(
    coords: numpy.typing.NDArray[numpy.float64],
    times: numpy.typing.NDArray[numpy.int32],
    idx_i: numpy.typing.NDArray[numpy.int32],
    idx_j: numpy.typing.NDArray[numpy.int32],
    mu: _Drift,
    sigma: _Float,
    sigma_factor: _Float,
    n_threads: _Int = 0,
) -> tuple[_PerSegment, _PerSegment, _PerSegment]: ...
@overload
def overlap_per_segment(
    coords: numpy.typing.NDArray[numpy.float64],
    times: numpy.typing.NDArray[numpy.int64],
    idx_i: numpy.typing.NDArray[numpy.int64],
    idx_j: numpy.typing.NDArray[numpy.int64],
    mu: _Drift,
    sigma: _Float,
    sigma_factor: _Float,
    n_threads: _Int = 0,
) -> tuple[_PerSegment, _PerSegment, _PerSegment]: ...
@overload
def overlap_per_segment(
    coords: numpy.typing.ArrayLike,
    times: numpy.typing.ArrayLike,
    idx_i: numpy.typing.ArrayLike,
    idx_j: numpy.typing.ArrayLike,
    mu: _Drift,
    sigma: _Float,
    sigma_factor: _Float,
    n_threads: _Int = 0,
) -> tuple[_PerSegment, _PerSegment, _PerSegment]: ...
