"""The benchmark harness keeps working: a tiny run checks every peer against
our results and writes its table, JSON and chart. No timing is judged here."""

import json
import sys
from pathlib import Path

import pytest

pytest.importorskip("numba")
pytest.importorskip("fast_histogram")
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "benchmarks"))


def test_smoke_run(tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("NIMBRA_BENCH_CACHE", str(tmp_path / "cache"))
    import run
    import workloads

    monkeypatch.setattr(workloads, "CACHE", tmp_path / "cache")
    medians = run.main(["--smoke", "--out", str(tmp_path)])
    assert {"D1 cost/1", "D1-f32 overlap/2", "R1/1", "R1c/2", "R2 gaussians/2"} <= set(medians)
    assert set(medians["R1/1"]) == {"ours", "numba", "fast-histogram", "bincount", "floor"}
    assert set(medians["D1 cost/2"]) == {"ours", "numba", "floor"}
    saved = json.loads((tmp_path / "benchmarks.json").read_text())
    assert saved["smoke"] and set(saved["median_seconds"]) == set(medians)
    assert "caches" in saved["machine"]
    assert (tmp_path / "benchmarks.png").stat().st_size > 0
    assert "ours / it" in capsys.readouterr().out

    import readme_table

    text = readme_table.table(saved)
    assert text.startswith("Medians of 1 round on a machine with ")
    assert "| D1 cost/2 |" in text and "| floor |" in text
    short = readme_table.short_table(saved)
    assert all(f"| {label} |" in short for label, _, _ in readme_table.WORKLOADS)


def test_scaling_run(tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("NIMBRA_BENCH_CACHE", str(tmp_path / "cache"))
    import run
    import workloads

    monkeypatch.setattr(workloads, "CACHE", tmp_path / "cache")
    # two threads: numba refuses more than the cores this process may use
    monkeypatch.setattr(run, "scaling_threads", lambda: (1, 2))
    medians = run.main(["--smoke", "--scaling", "--only", "d1,r2", "--out", str(tmp_path)])
    assert {"D1 cost/2", "R2 gaussians/2"} <= set(medians)
    saved = json.loads((tmp_path / "scaling.json").read_text())
    assert saved["threads"] == [1, 2] and set(saved["median_cpu_seconds"]) == set(medians)
    printed = capsys.readouterr().out
    assert "efficiency" in printed and "ours / numba" in printed

    import readme_table

    text = readme_table.scaling_table(saved)
    assert "at 1 / 2 threads" in text and "| D1 cost |" in text and "| R2 Gaussians |" in text


def test_work_run(tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("NIMBRA_BENCH_CACHE", str(tmp_path / "cache"))
    import run
    import workloads

    monkeypatch.setattr(workloads, "CACHE", tmp_path / "cache")
    summary = run.main(["--smoke", "--work", "--threads", "1,3", "--only", "r2", "--out", str(tmp_path)])
    assert set(summary) == {"R2", "R2 clustered", "R2 wide"}
    saved = json.loads((tmp_path / "work.json").read_text())
    assert saved["threads"] == [1, 3] and set(saved["wall_user_system_balance"]) == set(summary)
    printed = capsys.readouterr().out
    assert "work" in printed and "balance" in printed


@pytest.mark.parametrize(
    "records,balance",
    [
        ([], 1.0),
        ([(2.0, 0.0, 1.0)], 1.0),
        # one phase of two threads, one busier
        ([(3.0, 0.0, 1.0), (1.0, 0.1, 0.9)], 1.5),
        # two phases, one after the other: 3 + 1 busiest over 2 + 1 mean
        ([(3.0, 0.0, 1.0), (1.0, 0.1, 0.9), (1.0, 2.0, 3.0), (1.0, 2.1, 2.9)], 4.0 / 3.0),
    ],
)
def test_phase_balance(records, balance):
    import run

    assert run.phase_balance(records) == pytest.approx(balance)
