"""What a user's script does with the whole Python layer, for the type
checkers: every line type-checks, except those marked, which each checker
must reject (an ignore comment that neither needs is itself an error)."""

from pathlib import Path

import _drift
import _render
import dask.array as da
import numpy as np
import numpy.typing as npt

import nimbra
import nimbra_dask

version: str = nimbra.__version__ + nimbra_dask.__version__ + _drift.__version__ + _render.__version__
vector: dict[str, str] = _drift.__vector__

sim: nimbra.Simulation = nimbra.simulate(20_000, dims=3, drift="linear", drift_size=500.0, seed=1)
locs: nimbra.Localizations = nimbra.from_table(sim.table(), precision="uncertainty_xy [nm]")
coords, frames, precision = locs
result: nimbra.DriftResult = nimbra.estimate_drift(
    locs.coords, locs.frames, 10.0, n_segments=20, max_drift=2000.0, n_threads=2, progress=None, seed=3
)
status: str = result.status
drift: npt.NDArray[np.float64] = result.drift_at(locs.frames)
corrected: npt.NDArray[np.float64] = result.correct(locs.coords, locs.frames, allow_failed=True)
error: npt.NDArray[np.float64] = sim.rms_error(drift)
verdicts = result.segments["verdict"]

image: nimbra.Image = nimbra.render_image(
    corrected, 10.0, bounds=(0.0, 1e4, 0.0, 1e4), sigma=sim.precision[:, 0], color_by="z", cmap="viridis"
)
pixels: npt.NDArray[np.float32] = image.image
extent: tuple[float, float, float, float] = image.extent
image.save_png(Path("image.png"), vmax=2.0)
image.save_tiff("image.tif", unit="nm")
rgb: npt.NDArray[np.float64] = image.rgb()
table_image = nimbra.render_image(sim.table(), 10.0, sigma="precision", weight=1.0, gaussian=True, n_threads=1)

cost, gradient = _drift.cost_and_gradient(
    np.zeros((2, 3)), np.zeros(2, np.int64), np.zeros(1, np.int64), np.zeros(1, np.int64), np.zeros((1, 3)), 1.0, 2.0
)
observed, null, counts = _drift.overlap_per_segment(
    np.zeros((2, 3), np.float32),
    np.zeros(2, np.int32),
    np.zeros(1, np.int32),
    np.zeros(1, np.int32),
    np.zeros((1, 3)),
    1.0,
    2.0,
    n_threads=np.int64(2),
)
weight, colour, n = _render.render([0.0], [0.0], [1.0], [1.0], [1.0], [], 0.0, 0.0, 1.0, 4, 4, False)
count: int = n

dask_coords = da.from_array(locs.coords)
dask_cost, dask_gradient = nimbra_dask.drift_cost_and_gradient(
    da.zeros((10, 3)), da.zeros(10, dtype=np.int64), np.zeros((1, 3)), 5.0, 2.0, radius=40.0, partitions=2
)
dask_image, dask_colour, dask_n = nimbra_dask.render(
    dask_coords[:, 0], dask_coords[:, 1], 5.0, 5.0, 1.0, [], 0.0, 0.0, 10.0, 100, 100, True, partitions=2
)
dask_result: nimbra.DriftResult = nimbra_dask.estimate_drift(dask_coords, locs.frames, 10.0, sample=10_000)

# Wrong types that fail at run time, which both checkers must refuse.
_render.render([0.0], [0.0], [1.0], [1.0], [1.0], [], 0.0, 0.0, 1.0, 100.5, 4, False)  # type: ignore[arg-type]
nimbra_dask.render([0.0], [0.0], 1.0, 1.0, 1.0, [], 0.0, 0.0, 1.0, 100.5, 4, False)  # type: ignore[arg-type]
nimbra.estimate_drift(coords, frames, precision, n_segments=2.5)  # type: ignore[arg-type]
nimbra.render_image(corrected, "10")  # type: ignore[arg-type]
nimbra.render_image(corrected, 10.0, gaussian="yes")  # type: ignore[arg-type]
result.correct(coords)  # type: ignore[call-arg]
