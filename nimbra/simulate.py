"""Simulated SMLM acquisitions with a known drift, for trying the estimator
and for testing it.

Binding sites lie on structures (origami-like grids, filaments, rings,
clusters); each site is seen in bursts of consecutive frames at random times
(DNA-PAINT-like by default, or briefly, a few frames in all, as in dSTORM);
each localization carries its own precision; the stage drifts by a known
amount at every frame. Everything is drawn from one seeded generator, so a
simulation is reproducible.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

Structure = Literal["grid", "filaments", "rings", "clusters", "mixed"]
DriftKind = Literal["smooth", "linear", "jump", "periodic", "none"]
Blinking = Literal["paint", "brief"]

STRUCTURES = ("grid", "filaments", "rings", "clusters", "mixed")
DRIFTS = ("smooth", "linear", "jump", "periodic", "none")
BLINKING = ("paint", "brief")


@dataclass(frozen=True, repr=False)
class Simulation:
    """A simulated acquisition and its truth.

    Attributes
    ----------
    coords : ndarray, shape (n, d)
        Localizations in nm, drift included: ``site + noise + drift[frame]``.
    frames : ndarray of int64, shape (n,)
        Frame of each localization, sorted, starting at `first_frame`.
    precision : ndarray, shape (n, d)
        1-sigma localization precision of each localization per axis, in nm
        (in 3-D the z precision is twice the lateral one).
    true_drift : ndarray, shape (n_frames, d)
        The stage drift at each frame, in nm, zero at the first frame.
    sites : ndarray, shape (m, d)
        The binding sites, in nm.
    first_frame : int
        Frame number of row 0 of `true_drift`.
    site_of : ndarray of int64, shape (n,)
        The site of each localization, -1 for background.
    """

    coords: NDArray[np.float64]
    frames: NDArray[np.int64]
    precision: NDArray[np.float64]
    true_drift: NDArray[np.float64]
    sites: NDArray[np.float64]
    first_frame: int
    site_of: NDArray[np.int64]
    settings: dict[str, Any] = field(default_factory=dict)

    def drift_at(self, frames: ArrayLike) -> NDArray[np.float64]:
        """The true drift at each of `frames`, in nm.

        Parameters
        ----------
        frames : array_like of int, shape (n,)

        Returns
        -------
        ndarray of float64, shape (n, d)
            As `DriftResult.drift_at` gives the estimate: subtracting it from
            a localization of that frame removes the drift.
        """
        index = np.asarray(frames, np.int64) - self.first_frame
        if index.size and (index.min() < 0 or index.max() >= len(self.true_drift)):
            raise ValueError(f"frames must lie in [{self.first_frame}, {self.first_frame + len(self.true_drift)})")
        return self.true_drift[index]

    def rms_error(self, estimated: ArrayLike) -> NDArray[np.float64]:
        """RMS per axis over the localizations of ``estimated - true drift``,
        the common offset removed (no estimate can observe it).

        Parameters
        ----------
        estimated : array_like, shape (n, d)
            The estimated drift at each localization, in nm, for example
            ``result.drift_at(sim.frames)``.

        Returns
        -------
        ndarray of float64, shape (d,)
            The RMS error per axis, in nm.
        """
        error = np.asarray(estimated, np.float64) - self.drift_at(self.frames)
        error -= error.mean(axis=0)
        return np.sqrt(np.mean(error**2, axis=0))

    def table(self) -> Any:
        """The localizations as a table with the column names that
        ThunderSTORM exports ("x [nm]", "y [nm]", "z [nm]", "frame",
        "uncertainty [nm]", or "uncertainty_xy [nm]" and "uncertainty_z [nm]"
        in 3-D): a pandas DataFrame when pandas is installed, else a dict of
        arrays."""
        columns: dict[str, NDArray[Any]] = {}
        for axis, name in enumerate("xyz"[: self.coords.shape[1]]):
            columns[f"{name} [nm]"] = self.coords[:, axis]
        columns["frame"] = self.frames
        if self.coords.shape[1] == 3:
            columns["uncertainty_xy [nm]"] = self.precision[:, 0]
            columns["uncertainty_z [nm]"] = self.precision[:, 2]
        else:
            columns["uncertainty [nm]"] = self.precision[:, 0]
        try:
            import pandas
        except ModuleNotFoundError:
            return columns
        return pandas.DataFrame(columns)

    def __repr__(self) -> str:
        span = np.ptp(self.true_drift, axis=0)
        return (
            f"Simulation({len(self.coords):,} localizations in {self.coords.shape[1]}-D, "
            f"{len(self.true_drift):,} frames, {len(self.sites):,} sites, drift spans "
            + " / ".join(f"{s:.0f}" for s in span)
            + " nm)"
        )


def simulate(
    n_localizations: int = 200_000,
    *,
    dims: int = 2,
    structure: Structure = "grid",
    n_frames: int = 20_000,
    first_frame: int = 0,
    field_size: float = 10_000.0,
    precision: float = 10.0,
    blinking: Blinking = "paint",
    localizations_per_site: float | None = None,
    bleaching: float | None = None,
    background: float = 0.0,
    drift: DriftKind | ArrayLike = "smooth",
    drift_size: float | None = None,
    jump: float | None = None,
    seed: int | np.random.Generator | None = None,
) -> Simulation:
    """Simulate an SMLM acquisition whose stage drifts.

    Parameters
    ----------
    n_localizations : int
        About how many localizations to make (the burst lengths are random).
    dims : {2, 3}
        2-D (x, y) or 3-D (x, y, z) localizations.
    structure : {"grid", "filaments", "rings", "clusters", "mixed"}
        What the binding sites lie on: origami-like 3 x 4 grids 20 nm apart,
        curved filaments labelled every few nm, rings of eight corners
        (nuclear-pore-like, 55 nm radius), Gaussian clusters, or a mix.
    n_frames : int
        Length of the acquisition in frames.
    first_frame : int
        Number of the first frame.
    field_size : float
        Side of the square field of view, in nm.
    precision : float
        Median lateral localization precision (1 sigma), in nm; each
        localization's own precision varies about it (log-normal, 30 %), and
        in 3-D its z precision is twice its lateral one.
    blinking : {"paint", "brief"}
        "paint": each site binds many times, in bursts of about 4 frames,
        throughout the acquisition. "brief": each site is seen in about two
        frames in all, so that most molecules appear in one segment only.
    localizations_per_site : float, optional
        Mean localizations per site (default 40 for "paint", 2 for "brief").
    bleaching : float, optional
        Time constant of an exponential decay of the emission rate, as a
        fraction of the acquisition (for example 0.5); None for none.
    background : float
        Fraction of the localizations that are uniform background.
    drift : {"smooth", "linear", "jump", "periodic", "none"} or array (n_frames, dims)
        The stage drift: a smooth random curve, a straight line, a smooth
        curve with a sudden jump of `jump` nm at a random frame, a few
        periods of oscillation over a slow trend, none, or given per frame.
    drift_size : float, optional
        Lateral peak-to-peak size of the drift in nm (default 250; for
        "linear", the length of the line; for "periodic", twice the
        oscillation's amplitude). z drifts by a fifth of it.
    jump : float, optional
        Size of a sudden jump in nm, at a random frame in the middle 60 % of
        the acquisition, in a random lateral direction: 50 nm by default for
        drift="jump", none by default for the other kinds.
    seed : int or numpy.random.Generator, optional
        Seed of the random numbers.

    Returns
    -------
    Simulation
        The localizations, their frames and precisions, and the truth.

    Examples
    --------
    >>> import nimbra
    >>> sim = nimbra.simulate(20_000, seed=1)
    >>> sim.coords.shape[1], sim.frames.min() >= 0
    (2, True)
    """
    rng = np.random.default_rng(seed)
    if dims not in (2, 3):
        raise ValueError("dims must be 2 or 3")
    if structure not in STRUCTURES:
        raise ValueError(f"structure must be one of {', '.join(STRUCTURES)}")
    if blinking not in BLINKING:
        raise ValueError(f"blinking must be one of {', '.join(BLINKING)}")
    if not (int(n_frames) >= 1 and int(n_localizations) >= 1):
        raise ValueError("n_frames and n_localizations must be positive")
    if not (0.0 <= background < 1.0):
        raise ValueError("background must lie in [0, 1)")
    n_frames, n_localizations = int(n_frames), int(n_localizations)
    per_site = localizations_per_site or (40.0 if blinking == "paint" else 2.0)
    mean_burst = 4.0 if blinking == "paint" else 1.5

    n_signal = int(round(n_localizations * (1.0 - background)))
    n_sites = max(1, int(round(n_signal / per_site)))
    sites = _sites(rng, structure, n_sites, field_size, dims)

    # Bursts of consecutive frames: each site's events are spread over the
    # acquisition (thinned by bleaching), each event lasting a geometric
    # number of frames.
    events = rng.poisson(per_site / mean_burst, len(sites))
    site_of_event = np.repeat(np.arange(len(sites)), events)
    start = _event_frames(rng, site_of_event.size, n_frames, bleaching)
    length = rng.geometric(1.0 / mean_burst, site_of_event.size)
    site = np.repeat(site_of_event, length)
    offset = np.arange(site.size) - np.repeat(np.cumsum(length) - length, length)
    frame = np.repeat(start, length) + offset
    keep = frame < n_frames
    site, frame = site[keep], frame[keep]
    positions = sites[site]

    n_background = n_localizations - n_signal
    if n_background:
        low, high = sites.min(axis=0), sites.max(axis=0)
        positions = np.vstack([positions, rng.uniform(low, high, (n_background, dims))])
        frame = np.concatenate([frame, _event_frames(rng, n_background, n_frames, bleaching)])
        site = np.concatenate([site, np.full(n_background, -1)])

    order = np.argsort(frame, kind="stable")
    positions, frame, site = positions[order], frame[order], site[order]
    lateral = precision * np.exp(rng.normal(0.0, 0.3, len(frame)))
    lateral = np.clip(lateral, precision / 3, precision * 4)
    sigma = np.repeat(lateral[:, None], dims, axis=1)
    if dims == 3:
        sigma[:, 2] *= 2.0

    true_drift = _drift(rng, drift, n_frames, dims, drift_size, jump)
    coords = positions + rng.normal(size=positions.shape) * sigma + true_drift[frame]
    settings = dict(
        dims=dims,
        structure=structure,
        n_frames=n_frames,
        precision=precision,
        blinking=blinking,
        bleaching=bleaching,
        background=background,
        drift=drift if isinstance(drift, str) else "given",
        drift_size=drift_size,
        jump=jump,
    )
    return Simulation(
        coords=coords,
        frames=frame.astype(np.int64) + int(first_frame),
        precision=sigma,
        true_drift=true_drift,
        sites=sites,
        first_frame=int(first_frame),
        site_of=site.astype(np.int64),
        settings=settings,
    )


def _event_frames(rng: np.random.Generator, n: int, n_frames: int, bleaching: float | None) -> NDArray[np.int64]:
    if bleaching is None:
        return rng.integers(0, n_frames, n)
    # Inverse transform of an exponential truncated to the acquisition.
    tau = float(bleaching) * n_frames
    u = rng.random(n)
    t = -tau * np.log1p(-u * (1.0 - np.exp(-n_frames / tau)))
    frames: NDArray[np.int64] = np.minimum(t.astype(np.int64), n_frames - 1)
    return frames


def _sites(rng: np.random.Generator, structure: str, n_sites: int, size: float, dims: int) -> NDArray[np.float64]:
    if structure == "mixed":
        kinds = ("grid", "filaments", "rings", "clusters")
        shares = rng.multinomial(n_sites, [0.25] * 4)
        return np.vstack([_sites(rng, k, max(1, int(m)), size, dims) for k, m in zip(kinds, shares, strict=True)])
    maker = {"grid": _grids, "filaments": _filaments, "rings": _rings, "clusters": _clusters}[structure]
    xyz = maker(rng, n_sites, size)
    return xyz[:, :dims]


def _place(rng: np.random.Generator, shapes: list[NDArray[np.float64]], size: float) -> NDArray[np.float64]:
    """Each (k, 3) shape rotated in the plane and placed at a random point of
    the field, at a random depth."""
    out = []
    margin = min(300.0, size / 10)
    for shape in shapes:
        angle = rng.uniform(0, 2 * np.pi)
        c, s = np.cos(angle), np.sin(angle)
        xy = shape[:, :2] @ np.array([[c, -s], [s, c]]).T + rng.uniform(margin, size - margin, 2)
        z = shape[:, 2] + rng.uniform(-250, 250)
        out.append(np.column_stack([xy, z]))
    return np.vstack(out)


def _grids(rng: np.random.Generator, n_sites: int, size: float) -> NDArray[np.float64]:
    grid = np.stack(np.meshgrid(np.arange(4) * 20.0, np.arange(3) * 20.0), -1).reshape(-1, 2)
    grid = np.column_stack([grid - grid.mean(axis=0), np.zeros(len(grid))])
    shapes: list[NDArray[np.float64]] = []
    while sum(s.shape[0] for s in shapes) < n_sites:
        shapes.append(grid[rng.random(len(grid)) > 0.1])
    return _place(rng, shapes, size)[:n_sites]


def _rings(rng: np.random.Generator, n_sites: int, size: float) -> NDArray[np.float64]:
    shapes: list[NDArray[np.float64]] = []
    while sum(s.shape[0] for s in shapes) < n_sites:
        corners = np.arange(8) * np.pi / 4
        pts = []
        for z in (-25.0, 25.0):
            for a in corners[rng.random(8) > 0.2]:
                k = rng.integers(1, 4)
                pts.append(
                    np.column_stack(
                        [55 * np.cos(a) + rng.normal(0, 3, k), 55 * np.sin(a) + rng.normal(0, 3, k), np.full(k, z)]
                    )
                )
        if pts:
            shapes.append(np.vstack(pts))
    return _place(rng, shapes, size)[:n_sites]


def _clusters(rng: np.random.Generator, n_sites: int, size: float) -> NDArray[np.float64]:
    shapes: list[NDArray[np.float64]] = []
    while sum(s.shape[0] for s in shapes) < n_sites:
        k = int(rng.integers(15, 60))
        shapes.append(rng.normal(0, [30.0, 30.0, 40.0], (k, 3)))
    return _place(rng, shapes, size)[:n_sites]


def _filaments(rng: np.random.Generator, n_sites: int, size: float) -> NDArray[np.float64]:
    """Curved lines (a persistent random walk) labelled every 3 to 9 nm."""
    out = []
    total = 0
    while total < n_sites:
        length = rng.uniform(0.3, 1.0) * size
        step = rng.uniform(3.0, 9.0)
        k = max(2, int(length / step))
        # A persistence length of about 3 um, as of microtubules seen over a field.
        turn = np.cumsum(rng.normal(0, np.sqrt(step / 3000.0), k)) + rng.uniform(0, 2 * np.pi)
        xy = np.cumsum(np.column_stack([np.cos(turn), np.sin(turn)]) * step, axis=0)
        xy += rng.uniform(0, size, 2) - xy.mean(axis=0)
        z = 200 * np.sin(np.linspace(0, rng.uniform(1, 4), k) + rng.uniform(0, 6)) + rng.normal(0, 2, k)
        pts = np.column_stack([xy, z])
        inside = np.all((pts[:, :2] >= 0) & (pts[:, :2] <= size), axis=1)
        pts = pts[inside]
        out.append(pts)
        total += len(pts)
    return np.vstack(out)[:n_sites]


def _drift(
    rng: np.random.Generator,
    kind: DriftKind | ArrayLike,
    n_frames: int,
    dims: int,
    size: float | None,
    jump: float | None,
) -> NDArray[np.float64]:
    if not isinstance(kind, str):
        given: NDArray[np.float64] = np.asarray(kind, np.float64)
        if given.shape != (n_frames, dims):
            raise ValueError("drift given as an array must be (n_frames, dims)")
        relative: NDArray[np.float64] = given - given[0]
        return relative
    if kind not in DRIFTS:
        raise ValueError(f"drift must be one of {', '.join(DRIFTS)} or an array")
    u = np.arange(n_frames) / max(n_frames - 1, 1)
    lateral = 250.0 if size is None else float(size)
    out = np.zeros((n_frames, 3))
    if kind in ("smooth", "jump"):
        for axis in range(3):
            w = rng.uniform(1.0, 4.0)
            curve = np.sin(w * u + rng.uniform(0, 2 * np.pi)) + rng.normal(0, 0.6) * u**2 + rng.normal(0, 0.6) * u
            out[:, axis] = curve / max(np.ptp(curve), 1e-9)
        out[:, :2] *= lateral
        out[:, 2] *= lateral / 5
    elif kind == "linear":
        angle = rng.uniform(0, 2 * np.pi)
        out[:, 0] = lateral * np.cos(angle) * u
        out[:, 1] = lateral * np.sin(angle) * u
        out[:, 2] = lateral / 5 * u * rng.choice([-1, 1])
    elif kind == "periodic":
        periods = rng.uniform(3.0, 6.0)
        for axis in range(3):
            phase = rng.uniform(0, 2 * np.pi)
            amplitude = lateral / 2 if axis < 2 else lateral / 10
            out[:, axis] = amplitude * np.sin(2 * np.pi * periods * u + phase) + rng.normal(0, lateral / 4) * u
    size = jump if jump is not None else (50.0 if kind == "jump" else 0.0)
    if size:
        at = int(rng.uniform(0.2, 0.8) * n_frames)
        angle = rng.uniform(0, 2 * np.pi)
        out[at:, :2] += size * np.array([np.cos(angle), np.sin(angle)])
    out = out[:, :dims]
    shifted: NDArray[np.float64] = out - out[0]
    return shifted
