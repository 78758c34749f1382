"""Rewrites the benchmark table in README.md from benchmarks/results/benchmarks.json."""

import json
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
START, END = "<!-- benchmark table -->", "<!-- end of benchmark table -->"


def table(results):
    med = results["median_seconds"]
    rounds = results["rounds"]
    where = f"a machine with {results['cpu_count']} cores"
    cpu = results.get("machine")
    if cpu:
        caches = ", ".join(f"{level} {size}" for level, size in cpu.get("caches", {}).items())
        where += (
            f" ({cpu.get('model name', 'processor')}, family {cpu.get('cpu family', '?')} model {cpu.get('model', '?')}"
            + (f"; caches as reported: {caches}" if caches else "")
            + ")"
        )
    lines = [
        f"Medians of {rounds} round{'s' if rounds != 1 else ''} on {where}; "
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


def main():
    results = json.loads((ROOT / "benchmarks" / "results" / "benchmarks.json").read_text())
    readme = (ROOT / "README.md").read_text()
    head, rest = readme.split(START, 1)
    _, tail = rest.split(END, 1)
    (ROOT / "README.md").write_text(f"{head}{START}\n{table(results)}\n{END}{tail}")


if __name__ == "__main__":
    main()
