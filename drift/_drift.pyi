"""NIMBRA's drift cost function, compiled."""

from typing import Annotated, SupportsFloat, SupportsIndex, SupportsInt, overload

import numpy
import numpy.typing

__version__: str
__vector__: dict[str, str]

_Gradient = numpy.ndarray[tuple[int, int], numpy.dtype[numpy.float64]]
_PerSegment = numpy.ndarray[tuple[int], numpy.dtype[numpy.float64]]
_Float = SupportsFloat | SupportsIndex
_Int = SupportsInt | SupportsIndex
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
    """Pair overlap and its gradient; cutoff_sigmas <= 0 is the exact kernel."""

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
    """(observed, null, counts) per time window, for quality control."""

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
