"""The drift estimator on a hard set of simulated acquisitions, against
redundant cross-correlation (benchmarks/rcc.py), with the targets checked.

    python benchmarks/drift_accuracy.py                  # every case, 1 seed
    python benchmarks/drift_accuracy.py --seeds 20       # and the calibration over 20 seeds
    python benchmarks/drift_accuracy.py --only sparse-100 --seeds 3
    python benchmarks/drift_accuracy.py --large          # the 10 M localization 3-D case: time and memory

Errors are RMS per axis over the localizations of the estimated drift at
each localization's frame against the true drift there, the common offset
removed (no method can observe it). RCC's block count (and pixel) is tuned
per case on the truth (the setting with the least error over the case's
seeds), which favours it; each seed's own best setting, an oracle, is
reported beside it. The calibration counts, per class
of case and axis, how often the true error of a segment's drift (at its
centre, the offset removed) lies within 1 and 2 reported sigmas.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
import warnings
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

# Several cases run at once, each with its share of the cores: BLAS must not
# start threads of its own on top (and its small matrices gain nothing).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from rcc import rcc  # noqa: E402

import nimbra  # noqa: E402

# name: (what it is, class, simulate() keywords, estimate_drift() keywords)
CASES = {
    "grid-smooth": ("origami grids, smooth drift", "dense", dict(n_localizations=300_000, structure="grid"), {}),
    "filaments-linear-1um": (
        "filaments, 1 um linear drift",
        "dense",
        dict(n_localizations=300_000, structure="filaments", drift="linear", drift_size=1000),
        {},
    ),
    "filaments-linear-5um": (
        "filaments, 5 um linear drift, 20 um field",
        "dense",
        dict(n_localizations=400_000, structure="filaments", drift="linear", drift_size=5000, field_size=20_000),
        {},
    ),
    "clusters-jump": (
        "clusters, smooth drift with a 50 nm jump",
        "dense",
        dict(n_localizations=300_000, structure="clusters", drift="jump", jump=50.0),
        {},
    ),
    "clusters-jump-2um": (
        "clusters, smooth drift with a 2 um jump",
        "dense",
        dict(n_localizations=300_000, structure="clusters", drift="jump", jump=2000.0),
        {},
    ),
    "filaments-linear-5um-jump": (
        "filaments, 5 um linear drift and a 100 nm jump, 20 um field",
        "dense",
        dict(
            n_localizations=400_000,
            structure="filaments",
            drift="linear",
            drift_size=5000,
            jump=100.0,
            field_size=20_000,
        ),
        {},
    ),
    "rings-periodic": (
        "rings, periodic drift",
        "dense",
        dict(n_localizations=300_000, structure="rings", drift="periodic", drift_size=100),
        {},
    ),
    "mixed-3d": (
        "mixed structures in 3-D, smooth drift",
        "dense",
        dict(n_localizations=300_000, dims=3, structure="mixed"),
        {},
    ),
    "grid-3d-linear-5um": (
        "grids in 3-D, 5 um linear drift, 20 um field",
        "dense",
        dict(n_localizations=400_000, dims=3, structure="grid", drift="linear", drift_size=5000, field_size=20_000),
        {},
    ),
    "precision-25": (
        "clusters at 25 nm precision",
        "dense",
        dict(n_localizations=400_000, structure="clusters", precision=25.0),
        {},
    ),
    "precision-5": (
        "grids at 5 nm precision",
        "dense",
        dict(n_localizations=300_000, structure="grid", precision=5.0),
        {},
    ),
    "bleaching-background": (
        "mixed, bleaching and 20 % background",
        "dense",
        dict(n_localizations=300_000, structure="mixed", bleaching=0.4, background=0.2),
        {},
    ),
    "dense-5000": (
        "mixed, 5,000 localizations a segment",
        "dense",
        dict(n_localizations=1_000_000, structure="mixed"),
        dict(n_segments=200),
    ),
    "sparse-100": (
        "grids, 100 localizations a segment",
        "sparse",
        dict(n_localizations=20_000, structure="grid"),
        dict(n_segments=200),
    ),
    "sparse-100-3d": (
        "mixed in 3-D, 100 localizations a segment",
        "sparse",
        dict(n_localizations=20_000, dims=3, structure="mixed"),
        dict(n_segments=200),
    ),
    "brief-filaments": (
        "filaments, brief blinking, 300 localizations a segment",
        "sparse",
        dict(n_localizations=60_000, structure="filaments", blinking="brief"),
        dict(n_segments=200),
    ),
    "brief-3d": (
        "mixed in 3-D, brief blinking, 300 localizations a segment",
        "sparse",
        dict(n_localizations=60_000, dims=3, structure="mixed", blinking="brief"),
        dict(n_segments=200),
    ),
    "brief-3d-2um": (
        "mixed in 3-D, brief blinking, 300 localizations a segment, 2 um linear drift",
        "sparse",
        dict(n_localizations=60_000, dims=3, structure="mixed", blinking="brief", drift="linear", drift_size=2000),
        dict(n_segments=200),
    ),
}

RCC_BLOCKS = (5, 10, 20, 40)
RCC_PIXELS = (1.0, 2.0)  # in localization precisions


def rms(sim, per_localization):
    return sim.rms_error(per_localization)


def run_rcc(sim, threads):
    """RCC's error (per axis) at every block count and pixel tried."""
    out = {}
    precision = float(np.median(sim.precision[:, 0]))
    for blocks in RCC_BLOCKS:
        for pixel in RCC_PIXELS:
            per_frame, first = rcc(sim.coords, sim.frames, blocks, pixel * precision, threads=threads)
            out[f"{blocks} x {pixel}"] = rms(sim, per_frame[sim.frames - first]).tolist()
    return out


def tune_rcc(rows):
    """RCC's setting tuned per case on the truth: the block count and pixel
    with the least lateral error over the case's seeds. Each row's "rcc" is
    its error at that setting, "rcc_best" the least of any setting on that
    seed alone (an oracle no user has)."""
    for case in {r["case"] for r in rows if "rcc_all" in r}:
        mine = [r for r in rows if r["case"] == case and "rcc_all" in r]
        settings = list(mine[0]["rcc_all"])
        chosen = min(settings, key=lambda k: np.mean([np.mean(r["rcc_all"][k][:2]) for r in mine]))
        for r in mine:
            r["rcc"] = r["rcc_all"][chosen]
            r["rcc_setting"] = chosen
            r["rcc_best"] = min(r["rcc_all"].values(), key=lambda e: np.mean(e[:2]))


def coverage_samples(sim, result):
    """Per segment and axis: (true error at the centre, reported sigma)."""
    edges = result.segment_edges
    centres = (edges[:-1] + edges[1:] - 1) / 2
    # The truth at a centre between two frames is their mean.
    low, high = np.floor(centres).astype(np.int64), np.ceil(centres).astype(np.int64)
    truth = (sim.drift_at(low) + sim.drift_at(high)) / 2
    error = result.drift - truth
    weights = result.segments["localizations"].astype(np.float64)
    error -= (weights[:, None] * error).sum(axis=0) / weights.sum()
    return error, result.uncertainty


def one(name, seed, threads, with_rcc):
    about, kind, sim_kw, est_kw = CASES[name]
    sim = nimbra.simulate(**sim_kw, seed=1000 + seed)
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", nimbra.DriftWarning)
        result = nimbra.estimate_drift(sim.coords, sim.frames, sim.precision, n_threads=threads, seed=seed, **est_kw)
    seconds = time.perf_counter() - start
    ours = rms(sim, result.drift_at(sim.frames)) if result.status != "failed" else np.full(sim.coords.shape[1], np.nan)
    none = rms(sim, np.zeros_like(sim.coords))
    error, sigma = coverage_samples(sim, result)
    row = dict(
        case=name,
        seed=seed,
        kind=kind,
        n=len(sim.coords),
        segments=len(result.drift),
        status=result.status,
        message=result.message,
        seconds=seconds,
        ours=ours.tolist(),
        none=none.tolist(),
        sigma_rms=np.sqrt(np.nanmean(sigma**2, axis=0)).tolist(),
        errors=error.tolist(),
        sigmas=sigma.tolist(),
    )
    if with_rcc:
        start = time.perf_counter()
        row.update(
            rcc_all=run_rcc(sim, threads), rcc_seconds=(time.perf_counter() - start) / len(RCC_BLOCKS) / len(RCC_PIXELS)
        )
    return row


def targets(row):
    """The targets one run must meet, as (name, met)."""
    ours, none = np.array(row["ours"]), np.array(row["none"])
    out = []
    if row["status"] != "failed":
        out.append(("not worse than no correction", bool(np.all(ours <= none + 1e-9))))
    d = len(ours)
    if row["kind"] == "dense":
        lateral = bool(np.all(ours[:2] <= 1.2))
        z_ok = d < 3 or ours[2] <= 2.4
        out.append(("dense: <= 1.2 nm laterally, 2.4 in z", lateral and z_ok))
        out.append(("dense: status ok", row["status"] == "ok"))
    elif "rcc" in row:
        rcc_error = np.array(row["rcc"])
        out.append(("sparse: <= 1.2 x RCC", bool(np.all(ours[:2] <= 1.2 * rcc_error[:2]))))
    if row["status"] == "ok":
        sigma = np.array(row["sigma_rms"])
        out.append(("ok only within 3 sigma", bool(np.all(ours <= 3.0 * sigma))))
    return out


def calibration(rows):
    """Per class of case and axis: the share of segments within 1 and 2
    sigmas (z over the 3-D cases only)."""
    out = {}
    for kind in sorted({r["kind"] for r in rows}):
        for axis in range(3):
            e, s = [], []
            for r in rows:
                errors, sigmas = np.array(r["errors"]), np.array(r["sigmas"])
                if r["kind"] == kind and r["status"] != "failed" and errors.shape[1] > axis:
                    e.append(errors[:, axis])
                    s.append(sigmas[:, axis])
            if not e:
                continue
            e, s = np.concatenate(e), np.concatenate(s)
            ok = np.isfinite(e) & np.isfinite(s) & (s > 0)
            z = np.abs(e[ok] / s[ok])
            out[f"{kind} {'xyz'[axis]}"] = (float(np.mean(z < 1)), float(np.mean(z < 2)), int(ok.sum()))
    return out


def table(rows):
    lines = [
        "| case | n | status | ours x / y / z (nm) | RCC x / y / z (nm) | none | ours s | RCC s |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        fmt = lambda v: " / ".join(f"{x:.2f}" for x in v)
        rcc_part = fmt(r["rcc"]) + f" ({r['rcc_setting']})" if "rcc" in r else ""
        lines.append(
            f"| {r['case']} | {r['n']:,} | {r['status']} | {fmt(r['ours'])} | {rcc_part} | {fmt(r['none'])} | "
            f"{r['seconds']:.1f} | {r.get('rcc_seconds', float('nan')):.1f} |"
        )
    return "\n".join(lines)


LARGE = dict(
    n_localizations=10_000_000,
    dims=3,
    structure="mixed",
    drift="linear",
    drift_size=5000,
    field_size=40_000,
    n_frames=100_000,
)

LARGE_RUN = """
import json, resource, sys, time, warnings
import numpy as np
data = np.load(sys.argv[1])
coords, frames, precision, truth = data["coords"], data["frames"], data["precision"], data["truth"]
import nimbra
inputs = coords.nbytes + frames.nbytes + precision.nbytes
before = int(open("/proc/self/status").read().split("VmRSS:")[1].split()[0]) * 1024
start = time.perf_counter()
with warnings.catch_warnings():
    warnings.simplefilter("ignore", nimbra.DriftWarning)
    result = nimbra.estimate_drift(coords, frames, precision, seed=0)
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
error = result.drift_at(frames) - truth
error -= error.mean(axis=0)
print(json.dumps(dict(status=result.status, seconds=seconds, steps=result.diagnostics["seconds"],
    rms=np.sqrt(np.mean(error**2, axis=0)).tolist(), inputs=inputs, before=before, peak=peak,
    pairs=result.diagnostics["pairs"], localizations_in_pairs=result.diagnostics["localizations_in_pairs"],
    pair_search=result.diagnostics["pair_search_seconds"])))
"""


def large(path):
    """The 10 M localization case in a process of its own (so that its peak
    memory is its own), the simulation saved and loaded first."""
    import subprocess
    import tempfile

    with tempfile.TemporaryDirectory() as folder:
        data = Path(folder) / "large.npz"
        sim = nimbra.simulate(**LARGE, seed=1)
        np.savez(data, coords=sim.coords, frames=sim.frames, precision=sim.precision, truth=sim.drift_at(sim.frames))
        del sim
        run = subprocess.run([sys.executable, "-c", LARGE_RUN, str(data)], capture_output=True, text=True, check=True)
    out = json.loads(run.stdout.strip().splitlines()[-1])
    allowance = 3 * out["inputs"] + 2**30
    print(
        f"10 M localizations in 3-D, 5 um linear drift: {out['status']} in {out['seconds']:.1f} s; RMS "
        + " / ".join(f"{v:.3f}" for v in out["rms"])
        + f" nm; peak memory {out['peak'] / 2**30:.2f} GiB (inputs {out['inputs'] / 2**30:.2f} GiB; "
        f"3 x inputs + 1 GiB = {allowance / 2**30:.2f} GiB); {out['pairs']:,} pairs among "
        f"{out['localizations_in_pairs']:,} localizations; steps {out['steps']} (cumulative seconds); "
        f"{out['pair_search']:.1f} s of pair search in all"
    )
    Path(path).write_text(json.dumps(out, indent=1))
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=1)
    parser.add_argument("--only", nargs="*", default=None)
    parser.add_argument("--workers", type=int, default=min(5, os.cpu_count() or 1))
    parser.add_argument("--no-rcc", action="store_true", help="leave out redundant cross-correlation")
    parser.add_argument("--large", action="store_true", help="the 10 M localization case: time and memory")
    parser.add_argument("--out", default=str(Path(__file__).resolve().parent / "results" / "drift_accuracy.json"))
    args = parser.parse_args(argv)
    if args.large:
        return large(Path(args.out).with_name("drift_large.json"))
    names = args.only or list(CASES)
    threads = max(1, (os.cpu_count() or 1) // args.workers)
    # RCC on every seed of the sparse cases, where it is the yardstick, and
    # on the first of the others (it takes longer than the estimate there).
    jobs = [
        (name, seed, threads, not args.no_rcc and (seed == 0 or CASES[name][1] == "sparse"))
        for seed in range(args.seeds)
        for name in names
    ]
    with ProcessPoolExecutor(args.workers) as pool:
        rows = list(pool.map(one, *zip(*jobs, strict=True)))
    tune_rcc(rows)
    first = [r for r in rows if r["seed"] == 0]
    print(table(first))
    missed = []
    for r in rows:
        for what, met in targets(r):
            if not met:
                missed.append(f"{r['case']} seed {r['seed']}: {what} ({r['status']}: {r['message']})")
    print("\nsparse cases, ours over RCC per seed and axis (median, worst): tuned per case; each seed's best")
    for case in [c for c in names if CASES[c][1] == "sparse"]:
        mine = [r for r in rows if r["case"] == case and "rcc" in r]
        if not mine:
            continue
        tuned = [np.max(np.array(r["ours"][:2]) / np.array(r["rcc"][:2])) for r in mine]
        best = [np.max(np.array(r["ours"][:2]) / np.array(r["rcc_best"][:2])) for r in mine]
        print(
            f"  {case}: {np.median(tuned):.2f}, {np.max(tuned):.2f} ({mine[0]['rcc_setting']}); "
            f"{np.median(best):.2f}, {np.max(best):.2f}"
        )
    print("\ncalibration (share within 1 sigma, 2 sigma, segments):")
    for key, (one_sigma, two_sigma, count) in calibration(rows).items():
        print(f"  {key}: {one_sigma:.2f} {two_sigma:.2f} ({count})")
    print("\ntargets missed:" if missed else "\nevery target met")
    for m in missed:
        print("  " + m)
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    Path(args.out).write_text(json.dumps(rows, indent=1))
    return rows


if __name__ == "__main__":
    main()
