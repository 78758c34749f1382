"""Rewrites the benchmark tables from benchmarks/results/benchmarks.json: the
short one in README.md, every row in docs/performance.md; and the README's
scaling table from benchmarks/results/scaling.json (run.py --scaling)."""

import json
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
START, END = "<!-- benchmark table -->", "<!-- end of benchmark table -->"
SCALING = ("<!-- scaling table -->", "<!-- end of scaling table -->")

# The README's rows: workload, its base name in the results, what it is.
WORKLOADS = (
    ("D1 cost", "D1 cost", "`cost_and_gradient`, 15 M pairs among 1 M clustered localizations, 200 segments"),
    ("D1 overlap", "D1 overlap", "`overlap_per_segment` on the same pairs"),
    ("R1 points", "R1", "10 M points into a 4096 × 4096 image"),
    ("R1c colour points", "R1c", "the same with a colour each"),
    ("R2 Gaussians", "R2 gaussians", "1 M Gaussians of 0.5-2 px widths into a 2048 × 2048 image"),
)


def machine(results):
    where = f"a machine with {results['cpu_count']} cores"
    cpu = results.get("machine")
    if cpu:
        caches = ", ".join(f"{level} {size}" for level, size in cpu.get("caches", {}).items())
        where += (
            f" ({cpu.get('model name', 'processor')}, family {cpu.get('cpu family', '?')} model {cpu.get('model', '?')}"
            + (f"; caches as reported: {caches}" if caches else "")
            + ")"
        )
    return where


def table(results):
    """Every row of the run: each peer at each thread count."""
    med = results["median_seconds"]
    rounds = results["rounds"]
    lines = [
        f"Medians of {rounds} round{'s' if rounds != 1 else ''} on {machine(results)}; "
        "the last column is our time divided by the peer's:",
        "",
        "| workload / threads | ours (ms) | peer | peer (ms) | ours / peer |",
        "|---|---:|---|---:|---:|",
    ]
    for row, group in med.items():
        for name, t in group.items():
            if name != "ours":
                lines.append(
                    f"| {row} | {group['ours'] * 1e3:.0f} | {name} | {t * 1e3:.0f} | {group['ours'] / t:.2f} |"
                )
    speedups = [
        f"{base} {med[base + '/1']['ours'] / med[base + '/2']['ours']:.2f}"
        for base in dict.fromkeys(r.rsplit("/", 1)[0] for r in med)
        if base + "/1" in med and base + "/2" in med
    ]
    lines += ["", "2-thread speed-up of ours: " + ", ".join(speedups) + "."]
    memory = results.get("memory_mb", {})
    if memory:
        lines += [
            "",
            "Peak resident memory of one call above its inputs and outputs, against the budget of "
            "5 % of them plus 16 MB: " + ", ".join(f"{k} {v[0]:.0f} of {v[1]:.0f} MB" for k, v in memory.items()) + ".",
        ]
    return "\n".join(lines)


def short_table(results):
    """One row a workload: ours and numba on one and two threads, and the
    other peers on one."""
    med = results["median_seconds"]

    def ms(row, name):
        return f"{med[row][name] * 1e3:.0f}" if row in med and name in med[row] else "–"

    def ratio(row):
        return f"{med[row]['ours'] / med[row]['numba']:.2f}" if row in med and "numba" in med[row] else "–"

    lines = [
        f"Milliseconds a call, medians of {results['rounds']} rounds on {machine(results)}:",
        "",
        "| workload | ours, 1 / 2 threads | numba, 1 / 2 threads | ours / numba | other peers, 1 thread |",
        "|---|---:|---:|---:|---|",
    ]
    for label, base, _ in WORKLOADS:
        one, two = f"{base}/1", f"{base}/2"
        others = ", ".join(
            f"{name} {t * 1e3:.0f}" for name, t in med.get(one, {}).items() if name not in ("ours", "numba", "floor")
        )
        lines.append(
            f"| {label} | {ms(one, 'ours')} / {ms(two, 'ours')} | {ms(one, 'numba')} / {ms(two, 'numba')} "
            f"| {ratio(one)} / {ratio(two)} | {others or '–'} |"
        )
    lines += [""] + [f"- {label}: {about}." for label, _, about in WORKLOADS]
    return "\n".join(lines)


def scaling_table(results):
    """One row a workload: ours at each thread count, the parallel
    efficiency T1 / (k Tk) at eight threads and at the most, and ours /
    numba at one thread and at the most."""
    med = results["median_seconds"]
    threads = results["threads"]
    most = threads[-1]
    at_eight = max(k for k in threads if k <= 8)
    counts = " / ".join(str(k) for k in threads)
    lines = [
        f"Milliseconds a call at {counts} threads, medians of {results['rounds']} rounds on {machine(results)}:",
        "",
        f"| workload | ours at {counts} | efficiency at {at_eight} / {most} | ours / numba at 1 / {most} |",
        "|---|---:|---:|---:|",
    ]
    for label, base, _ in WORKLOADS:
        if f"{base}/1" not in med:
            continue
        ours = {k: med[f"{base}/{k}"]["ours"] for k in threads}
        numba = {k: med[f"{base}/{k}"].get("numba") for k in threads}
        efficiency = " / ".join(f"{ours[1] / (k * ours[k]):.2f}" for k in (at_eight, most))
        ratio = " / ".join(f"{ours[k] / numba[k]:.2f}" if numba[k] else "–" for k in (1, most))
        row = " / ".join(f"{ours[k] * 1e3:.0f}" for k in threads)
        lines.append(f"| {label} | {row} | {efficiency} | {ratio} |")
    return "\n".join(lines)


def rewrite(path, text, markers=(START, END)):
    content = path.read_text()
    head, rest = content.split(markers[0], 1)
    _, tail = rest.split(markers[1], 1)
    path.write_text(f"{head}{markers[0]}\n{text}\n{markers[1]}{tail}")


def main():
    results = json.loads((ROOT / "benchmarks" / "results" / "benchmarks.json").read_text())
    rewrite(ROOT / "README.md", short_table(results))
    rewrite(ROOT / "docs" / "performance.md", table(results))
    scaling = ROOT / "benchmarks" / "results" / "scaling.json"
    if scaling.exists():
        rewrite(ROOT / "README.md", scaling_table(json.loads(scaling.read_text())), SCALING)


if __name__ == "__main__":
    main()
