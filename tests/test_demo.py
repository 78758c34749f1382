"""The demonstration end to end on a small acquisition: its summary line
agrees with what it printed, its estimate is close to the truth and its
pictures are written."""

import re
import sys
from pathlib import Path

import pytest

pytest.importorskip("matplotlib")
pytest.importorskip("scipy")
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import demo  # noqa: E402

pytestmark = pytest.mark.estimator

SUMMARY = re.compile(
    r"summary: scenario=smooth status=(\w+) rms_x_nm=(\S+) rms_y_nm=(\S+) sigma_x_nm=(\S+) sigma_y_nm=(\S+) "
    r"frc_raw_nm=(\S+) frc_est_nm=(\S+) frc_true_nm=(\S+)"
)


def test_the_demonstration_corrects_and_says_so(tmp_path, capsys):
    results = demo.main(["--out", str(tmp_path), "--localizations", "60000", "--seed", "5", "--threads", "2"])
    printed = capsys.readouterr().out
    match = SUMMARY.search(printed)
    assert match, printed
    status, *numbers = match.groups()
    rms_x, rms_y, _, _, frc_raw, frc_est, frc_true = (float(v) for v in numbers)
    summary, (sim, result) = results["smooth"]
    assert status == result.status == "ok"
    assert [rms_x, rms_y] == pytest.approx(sim.rms_error(result.drift_at(sim.frames)).tolist(), abs=1e-3)
    assert max(rms_x, rms_y) < 1.5
    # The correction brings the resolution of the two halves to that of the
    # true drift's.
    assert frc_est < 1.1 * frc_true < 0.5 * frc_raw
    for name in ("overview", "zoom", "drift", "frc", "segments"):
        assert (tmp_path / f"{name}.png").stat().st_size > 10_000
