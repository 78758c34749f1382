"""The demonstration end to end on a small acquisition: its summary line,
its pictures, and its verdict and fallback when the data are too sparse."""

import re
import sys
from pathlib import Path

import pytest

pytest.importorskip("matplotlib")
pytest.importorskip("scipy")
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import demo  # noqa: E402

SUMMARY = re.compile(
    r"summary: scenario=smooth rms_x_nm=(\S+) rms_y_nm=(\S+) rms_z_nm=(\S+) "
    r"frc_raw_nm=(\S+) frc_est_nm=(\S+) frc_true_nm=(\S+)"
)


def test_too_few_localizations_are_called_too_sparse(tmp_path, capsys):
    results = demo.main(["--out", str(tmp_path), "--localizations", "3000", "--seed", "5", "--threads", "2"])
    printed = capsys.readouterr().out
    assert "too sparse for a trustworthy estimate" in printed
    summary, rms, sparse = results["smooth"]
    # The per-segment fit is off by 16-19 nm in x and y here; what is
    # returned instead is the cross-correlation estimate, within 5 nm.
    assert sparse and summary.endswith("estimate=cross-correlation")
    assert rms[:2].max() < 5
    values = [float(v) for v in SUMMARY.search(printed).groups()]
    assert values[:3] == pytest.approx(list(rms), abs=1e-3)
    for name in ("overview", "zoom", "drift", "frc", "quality"):
        assert (tmp_path / f"{name}.png").stat().st_size > 10_000
