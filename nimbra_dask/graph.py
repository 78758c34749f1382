"""What both functions share: inputs as Dask arrays split into partitions,
tree reductions built on the cluster, and running a result with progress."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

import dask
import dask.array as da
import numpy as np

# Partial results are added this many at a time: a tree of additions on the
# cluster instead of one task (or the client) receiving every partial result.
FAN_IN = 8


def as_dask(a: Any) -> Any:
    """A Dask array as it is, anything else as a one-chunk Dask array."""
    return a if isinstance(a, da.Array) else da.asarray(np.asarray(a))


def known_rows(a: Any, name: str) -> None:
    if a.ndim and any(np.isnan(c) for c in a.chunks[0]):
        raise ValueError(f"{name} must have known chunk sizes (see dask.array.Array.compute_chunk_sizes)")


def row_chunks(n: int, partitions: int) -> tuple[int, ...]:
    """Chunk sizes along n for `partitions` partitions, as even as they can
    be (the first ones one longer), some of them empty when there are more
    partitions than rows. Counted, never listed: n may be 10^9."""
    size, extra = divmod(n, partitions)
    return tuple(size + (k < extra) for k in range(partitions))


def with_rows(a: Any, chunks: Sequence[int]) -> Any:
    """`a` re-chunked along its first axis to `chunks`, whole along the others."""
    return a.rechunk((chunks,) + tuple((s,) for s in a.shape[1:]))


def tree_sum(parts: list[Any], add: Callable[..., Any]) -> Any:
    """One delayed value: parts added FAN_IN at a time, level by level."""
    delayed_add = dask.delayed(add, pure=True)
    while len(parts) > 1:
        parts = [delayed_add(*parts[k : k + FAN_IN]) for k in range(0, len(parts), FAN_IN)]
    return parts[0]


def run(result: Any, progress: bool) -> Any:
    """Computes a delayed result with the current scheduler (a distributed
    Client when one is active); with progress, shows distributed's progress
    bar while the cluster works."""
    if not progress:
        return dask.compute(result)[0]
    from distributed import get_client
    from distributed import progress as show

    future = get_client().compute(result)
    show(future)
    return future.result()
