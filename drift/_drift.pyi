"""NIMBRA's drift cost function, compiled."""

from typing import Annotated, SupportsFloat, SupportsIndex, SupportsInt, overload

import numpy
import numpy.typing

_Gradient = numpy.ndarray[tuple[int, int], numpy.dtype[numpy.float64]]
_PerSegment = numpy.ndarray[tuple[int], numpy.dtype[numpy.float64]]
_Float = SupportsFloat | SupportsIndex
_Int = SupportsInt | SupportsIndex

@overload
def cost_and_gradient(
    coords: Annotated[numpy.typing.ArrayLike, numpy.float32],
    times: Annotated[numpy.typing.ArrayLike, numpy.int32],
    idx_i: Annotated[numpy.typing.ArrayLike, numpy.int32],
    idx_j: Annotated[numpy.typing.ArrayLike, numpy.int32],
    mu: Annotated[numpy.typing.ArrayLike, numpy.float64],
    sigma: _Float,
    sigma_factor: _Float,
    cutoff_sigmas: _Float = 0.0,
    n_threads: _Int = 0,
) -> tuple[float, _Gradient]:
    """Pair overlap and its gradient; cutoff_sigmas <= 0 is the exact kernel."""
@overload
def cost_and_gradient(
    coords: Annotated[numpy.typing.ArrayLike, numpy.float32],
    times: Annotated[numpy.typing.ArrayLike, numpy.int64],
    idx_i: Annotated[numpy.typing.ArrayLike, numpy.int64],
    idx_j: Annotated[numpy.typing.ArrayLike, numpy.int64],
    mu: Annotated[numpy.typing.ArrayLike, numpy.float64],
    sigma: _Float,
    sigma_factor: _Float,
    cutoff_sigmas: _Float = 0.0,
    n_threads: _Int = 0,
) -> tuple[float, _Gradient]: ...
@overload
def cost_and_gradient(
    coords: Annotated[numpy.typing.ArrayLike, numpy.float64],
    times: Annotated[numpy.typing.ArrayLike, numpy.int32],
    idx_i: Annotated[numpy.typing.ArrayLike, numpy.int32],
    idx_j: Annotated[numpy.typing.ArrayLike, numpy.int32],
    mu: Annotated[numpy.typing.ArrayLike, numpy.float64],
    sigma: _Float,
    sigma_factor: _Float,
    cutoff_sigmas: _Float = 0.0,
    n_threads: _Int = 0,
) -> tuple[float, _Gradient]: ...
@overload
def cost_and_gradient(
    coords: Annotated[numpy.typing.ArrayLike, numpy.float64],
    times: Annotated[numpy.typing.ArrayLike, numpy.int64],
    idx_i: Annotated[numpy.typing.ArrayLike, numpy.int64],
    idx_j: Annotated[numpy.typing.ArrayLike, numpy.int64],
    mu: Annotated[numpy.typing.ArrayLike, numpy.float64],
    sigma: _Float,
    sigma_factor: _Float,
    cutoff_sigmas: _Float = 0.0,
    n_threads: _Int = 0,
) -> tuple[float, _Gradient]: ...
@overload
def overlap_per_segment(
    coords: Annotated[numpy.typing.ArrayLike, numpy.float32],
    times: Annotated[numpy.typing.ArrayLike, numpy.int32],
    idx_i: Annotated[numpy.typing.ArrayLike, numpy.int32],
    idx_j: Annotated[numpy.typing.ArrayLike, numpy.int32],
    mu: Annotated[numpy.typing.ArrayLike, numpy.float64],
    sigma: _Float,
    sigma_factor: _Float,
    n_threads: _Int = 0,
) -> tuple[_PerSegment, _PerSegment, _PerSegment]:
    """(observed, null, counts) per time window, for quality control."""
@overload
def overlap_per_segment(
    coords: Annotated[numpy.typing.ArrayLike, numpy.float32],
    times: Annotated[numpy.typing.ArrayLike, numpy.int64],
    idx_i: Annotated[numpy.typing.ArrayLike, numpy.int64],
    idx_j: Annotated[numpy.typing.ArrayLike, numpy.int64],
    mu: Annotated[numpy.typing.ArrayLike, numpy.float64],
    sigma: _Float,
    sigma_factor: _Float,
    n_threads: _Int = 0,
) -> tuple[_PerSegment, _PerSegment, _PerSegment]: ...
@overload
def overlap_per_segment(
    coords: Annotated[numpy.typing.ArrayLike, numpy.float64],
    times: Annotated[numpy.typing.ArrayLike, numpy.int32],
    idx_i: Annotated[numpy.typing.ArrayLike, numpy.int32],
    idx_j: Annotated[numpy.typing.ArrayLike, numpy.int32],
    mu: Annotated[numpy.typing.ArrayLike, numpy.float64],
    sigma: _Float,
    sigma_factor: _Float,
    n_threads: _Int = 0,
) -> tuple[_PerSegment, _PerSegment, _PerSegment]: ...
@overload
def overlap_per_segment(
    coords: Annotated[numpy.typing.ArrayLike, numpy.float64],
    times: Annotated[numpy.typing.ArrayLike, numpy.int64],
    idx_i: Annotated[numpy.typing.ArrayLike, numpy.int64],
    idx_j: Annotated[numpy.typing.ArrayLike, numpy.int64],
    mu: Annotated[numpy.typing.ArrayLike, numpy.float64],
    sigma: _Float,
    sigma_factor: _Float,
    n_threads: _Int = 0,
) -> tuple[_PerSegment, _PerSegment, _PerSegment]: ...
