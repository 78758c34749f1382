"""Drift correction of a simulated acquisition with nimbra.estimate_drift,
checked against the truth, and rendered before and after with _render.

    python examples/demo.py [--out FOLDER] [--localizations N] [--threads T] [--hard] [--dask]

Simulates origami-like grids of binding sites blinking while the stage
drifts, estimates the drift in one call, and compares the estimate and its
reported uncertainty with the true drift, and the Fourier ring correlation of
the two halves of the acquisition before and after correction. --hard adds
harder cases (a 2 um jump, 100 localizations a segment, brief blinking in
3-D); --dask makes the estimate through nimbra_dask on a local cluster.
"""

import argparse
import time
import warnings
from pathlib import Path

import _render
import figures
import numpy as np
from frc import frc_curve, frc_resolution

import nimbra

SCENARIOS = {
    "smooth": (
        "origami-like grids, smooth drift",
        dict(structure="grid", drift="smooth"),
        {},
        1.0,
    ),
    "jump": (
        "clusters, smooth drift and a 2 um stage jump",
        dict(structure="clusters", drift="jump", jump=2000.0),
        {},
        1.0,
    ),
    "sparse": (
        "grids, 100 localizations a segment",
        dict(structure="grid", drift="smooth"),
        dict(n_segments=200),
        None,  # 20,000 localizations whatever --localizations says
    ),
    "brief-3d": (
        "mixed structures in 3-D, brief blinking, 2 um linear drift",
        dict(dims=3, structure="mixed", blinking="brief", drift="linear", drift_size=2000),
        dict(n_segments=200),
        0.2,
    ),
}


class Progress:
    def __init__(self):
        self.start = time.perf_counter()
        self.last = None

    def __call__(self, message, fraction=None):
        if fraction is not None:
            if message == self.last:
                return
            self.last = message
            message = f"  {fraction:4.0%} {message}"
        print(f"[{time.perf_counter() - self.start:6.1f} s] {message}", flush=True)


def frc_of_halves(coords, frames, pixel=4.0, margin=400.0):
    """FRC curve and resolution of point renders of the first and the second
    half of the acquisition in time. Halves interleaved in time would share
    the drift's smear and correlate well however large the drift; halves
    apart in time correlate only where the drift is corrected."""
    low = coords[:, :2].min(axis=0) - margin
    size = int(np.max(coords[:, :2].max(axis=0) - low + margin) / pixel)
    middle = np.median(frames)
    empty = np.zeros(0, np.float32)
    images = [
        _render.render(coords[h, 0], coords[h, 1], empty, empty, 1.0, empty, low[0], low[1], pixel, size, size, False)[
            0
        ]
        for h in (frames < middle, frames >= middle)
    ]
    q, curve = frc_curve(*images, pixel)
    return q, curve, frc_resolution(q, curve)


def segment_truth(sim, result):
    """The true drift at each segment's centre, segment 0's taken away."""
    edges = result.segment_edges
    centres = (edges[:-1] + edges[1:] - 1) / 2
    truth = (sim.drift_at(np.floor(centres).astype(int)) + sim.drift_at(np.ceil(centres).astype(int))) / 2
    return truth - truth[0]


def estimate(sim, threads, seed, progress, dask, **keywords):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", nimbra.DriftWarning)
        if dask:
            import dask.array as da

            import nimbra_dask

            coords = da.from_array(sim.coords, chunks=(200_000, sim.coords.shape[1]))
            frames = da.from_array(sim.frames, chunks=200_000)
            return nimbra_dask.estimate_drift(coords, frames, sim.precision, seed=seed, progress=progress, **keywords)
        return nimbra.estimate_drift(
            sim.coords, sim.frames, sim.precision, n_threads=threads, seed=seed, progress=progress, **keywords
        )


def run_scenario(name, args, out, progress):
    about, sim_keywords, est_keywords, share = SCENARIOS[name]
    n = 20_000 if share is None else int(args.localizations * share)
    sim = nimbra.simulate(n, seed=args.seed, **sim_keywords)
    span = np.ptp(sim.true_drift, axis=0)
    progress(
        f"[{name}] {about}: {len(sim.coords):,} localizations in {sim.coords.shape[1]}-D over "
        f"{len(sim.true_drift):,} frames; the drift spans " + " / ".join(f"{s:.0f}" for s in span) + " nm"
    )
    result = estimate(sim, args.threads, args.seed, progress, args.dask, **est_keywords)
    progress(f"[{name}] {result}")
    if result.status == "failed":
        progress(f"[{name}] no estimate: {result.message}")
        return f"summary: scenario={name} status=failed", None

    rms = sim.rms_error(result.drift_at(sim.frames))
    sigma = np.sqrt(np.mean(result.uncertainty**2, axis=0))
    truth = segment_truth(sim, result)
    error = result.drift - truth
    weights = result.segments["localizations"].astype(np.float64)
    error -= (weights[:, None] * error).sum(axis=0) / weights.sum()
    within = np.mean(np.abs(error) < result.uncertainty, axis=0)
    progress(
        f"[{name}] error left: " + " / ".join(f"{v:.2f}" for v in rms) + " nm RMS over the localizations "
        "(the common offset, which no estimate can observe, removed); reported uncertainty "
        + " / ".join(f"{v:.2f}" for v in sigma)
        + " nm RMS over the segments, which holds the true error "
        + " / ".join(f"{v:.0%}" for v in within)
        + " of the time (68 % expected over many runs: the segments of one run share much of their error)"
    )

    corrected = result.correct(sim.coords, sim.frames)
    exact = sim.coords - sim.drift_at(sim.frames)
    frc = {
        label: frc_of_halves(c, sim.frames) for label, c in (("raw", sim.coords), ("est", corrected), ("true", exact))
    }
    progress(
        f"[{name}] FRC resolution: {frc['raw'][2]:.1f} nm before correction, {frc['est'][2]:.1f} nm with the "
        f"estimate, {frc['true'][2]:.1f} nm with the true drift"
    )

    out.mkdir(parents=True, exist_ok=True)
    segment = np.searchsorted(result.segment_edges, sim.frames, side="right") - 1
    n_segments = len(result.drift)
    field = float(np.max(sim.coords[:, :2].max(axis=0)))
    middle = sim.sites[np.argmin(np.abs(sim.sites[:, :2] - np.median(sim.sites[:, :2], axis=0)).sum(axis=1)), :2]
    structure = sim.sites[np.linalg.norm(sim.sites[:, :2] - middle, axis=1) < 40, :2].mean(axis=0)
    figures.overview(
        out / "overview.png",
        (("before", sim.coords), ("after", corrected)),
        segment,
        n_segments,
        field,
        (structure, 750.0),
        args.threads,
    )
    before_view = sim.coords[np.linalg.norm(exact[:, :2] - structure, axis=1) < 60, :2]
    figures.zoom(
        out / "zoom.png",
        (
            ("before correction", sim.coords, np.median(before_view, axis=0)),
            ("corrected with the estimate", corrected, structure),
            ("corrected with the true drift", exact, structure),
        ),
        segment,
        n_segments,
        80.0,
        args.threads,
    )
    figures.drift_and_residuals(out / "drift.png", truth, result.drift, result.uncertainty)
    figures.frc_curves(
        out / "frc.png",
        [
            (label, *frc[key])
            for label, key in (
                ("before correction", "raw"),
                ("with the estimate", "est"),
                ("with the true drift", "true"),
            )
        ],
    )
    figures.segments(out / "segments.png", result)
    progress(f"[{name}] pictures written to {out}/: overview.png, zoom.png, drift.png, frc.png, segments.png")
    summary = (
        f"summary: scenario={name} status={result.status} "
        + " ".join(f"rms_{a}_nm={v:.3f}" for a, v in zip("xyz", rms, strict=False))
        + " "
        + " ".join(f"sigma_{a}_nm={v:.3f}" for a, v in zip("xyz", sigma, strict=False))
        + f" frc_raw_nm={frc['raw'][2]:.2f} frc_est_nm={frc['est'][2]:.2f} frc_true_nm={frc['true'][2]:.2f}"
    )
    return summary, (sim, result)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="out/demo", help="folder for the pictures (default out/demo)")
    parser.add_argument("--localizations", type=int, default=500_000)
    parser.add_argument("--threads", type=int, default=0, help="threads of each call (0: every core)")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument(
        "--hard", action="store_true", help="also a 2 um jump, sparse segments and brief blinking in 3-D"
    )
    parser.add_argument(
        "--dask", action="store_true", help="estimate through nimbra_dask on a local cluster of two workers"
    )
    args = parser.parse_args(argv)
    if args.dask:
        import distributed

        with (
            distributed.LocalCluster(
                n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=40
            ) as cluster,
            distributed.Client(cluster),
        ):
            return run(args)
    return run(args)


def run(args):
    progress = Progress()
    out = Path(args.out)
    names = list(SCENARIOS) if args.hard else ["smooth"]
    results = {}
    for name in names:
        results[name] = run_scenario(name, args, out if name == "smooth" else out / name, progress)
    for summary, _ in results.values():
        print(summary, flush=True)
    return results


if __name__ == "__main__":
    main()
