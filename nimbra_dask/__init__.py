"""The drift estimate, the drift cost and the renderer over localizations
partitioned on a Dask cluster: each partition is worked on where it lives,
and only the final cost, gradient or image (or, for the estimate, a bounded
random sample) reaches the caller.

    from dask.distributed import Client
    import dask.array as da
    import nimbra_dask

    client = Client()                                   # or a cluster's address
    coords = da.from_zarr("locs.zarr", component="xyz")  # (n, 3), chunked along n
    times = da.from_zarr("locs.zarr", component="segment")
    mu = numpy.zeros((n_segments, 3))
    cost, gradient = nimbra_dask.drift_cost_and_gradient(coords, times, mu, 10.0, 2.0, radius=60.0)
    result = nimbra_dask.estimate_drift(coords[:, :2], frames, 10.0)   # as nimbra.estimate_drift
    image, color, n = nimbra_dask.render(x, y, sx, sy, 1.0, [], 0.0, 0.0, 10.0, 4096, 4096, True)
"""

try:
    import dask  # noqa: F401
    import distributed  # noqa: F401
    import scipy  # noqa: F401
except ModuleNotFoundError as missing:
    raise ModuleNotFoundError(
        f"nimbra_dask needs {missing.name}, which the [dask] extra installs: pip install 'nimbra-native[dask]'",
        name=missing.name,
    ) from None

from _drift import __version__ as __version__  # noqa: E402

from .drift import drift_cost_and_gradient  # noqa: E402
from .estimate import estimate_drift  # noqa: E402
from .render import render  # noqa: E402

__all__ = ["drift_cost_and_gradient", "estimate_drift", "render"]
