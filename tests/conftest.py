import numpy as np
import pytest


def make_drift_case(n=60, n_segments=5, n_pairs=300, seed=0, spread=30.0):
    """Localizations on float32-exact values, their segments, random pairs
    (same-segment pairs and repeated pairs included) and a drift estimate."""
    rng = np.random.default_rng(seed)
    # Multiples of 1/8 below 2^10 are exact in float32, so both coordinate
    # types can carry the same values.
    coords = np.round(rng.uniform(-spread, spread, (n, 3)) * 8) / 8
    times = np.sort(rng.integers(0, n_segments, n)).astype(np.int64)
    idx_i = rng.integers(0, n, n_pairs).astype(np.int64)
    idx_j = rng.integers(0, n, n_pairs).astype(np.int64)
    mu = rng.normal(0.0, 3.0, (n_segments, 3))
    return dict(coords=coords, times=times, idx_i=idx_i, idx_j=idx_j, mu=mu)


def as_types(case, coord_dtype, index_dtype):
    out = dict(case)
    out["coords"] = case["coords"].astype(coord_dtype)
    for key in ("times", "idx_i", "idx_j"):
        out[key] = case[key].astype(index_dtype)
    return out


@pytest.fixture
def drift_case():
    return make_drift_case()


def pytest_addoption(parser):
    parser.addoption("--fuzz-long", action="store_true", help="run the property-based tests with many more examples")


def pytest_configure(config):
    from hypothesis import HealthCheck, settings

    common = dict(deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
    # The test command draws the same examples on every run, so that its answer
    # depends on the code alone; the long run draws new ones each time.
    settings.register_profile("nimbra", max_examples=60, derandomize=True, **common)
    settings.register_profile("nimbra-long", max_examples=5000, **common)
    settings.load_profile("nimbra-long" if config.getoption("--fuzz-long") else "nimbra")
