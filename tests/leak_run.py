"""A short run of every function, failing calls included, for the leak checker
(scripts/sanitize.sh); not a test by itself."""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import _drift  # noqa: E402
import _render  # noqa: E402
from conftest import make_drift_case  # noqa: E402

case = make_drift_case(n=300, n_segments=8, n_pairs=2000)
args = [case[k] for k in ("coords", "times", "idx_i", "idx_j", "mu")]
bad = list(args)
bad[2] = args[2] + 10_000
x = np.random.default_rng(0).uniform(0, 32, 500).astype(np.float32)
for k in (1, 2, 5):
    for _ in range(50):
        _drift.cost_and_gradient(*args, 1.0, 2.0, 3.0, k)
        _drift.overlap_per_segment(*args, 1.0, 2.0, k)
        _render.render(x, x[::-1].copy(), 0.8, 0.8, 1.0, np.ones((500, 3)), 0.0, 0.0, 1.0, 32, 32, True, n_threads=k)
        _render.render(x, x, [], [], 1.0, [], 0.0, 0.0, 1.0, 32, 32, False, n_threads=k)
        for call in (
            lambda: _drift.cost_and_gradient(*bad, 1.0, 2.0, 0.0, k),
            lambda: _drift.overlap_per_segment(*args[:4], np.zeros(3), 1.0, 2.0, k),
            lambda: _render.render(x, x[:3], 1.0, 1.0, 1.0, [], 0.0, 0.0, 1.0, 8, 8, True),
            lambda: _render.render(x, x, [1.0, 2.0], 1.0, 1.0, [], 0.0, 0.0, 1.0, 8, 8, True),
        ):
            try:
                call()
            except ValueError:
                pass
print("leak run done")
