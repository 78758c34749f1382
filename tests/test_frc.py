"""The demonstration's Fourier ring correlation, on images whose answer is known."""

import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
from frc import THRESHOLD, frc_curve, frc_resolution  # noqa: E402


def band_limited(rng, size, rings):
    """White noise keeping only the spatial frequencies below `rings` rings."""
    f = np.fft.rfft2(rng.normal(size=(size, size)))
    ky = np.fft.fftfreq(size) * size
    kx = np.fft.rfftfreq(size) * size
    f[np.hypot(ky[:, None], kx[None, :]) >= rings] = 0
    return np.fft.irfft2(f, s=(size, size))


@pytest.mark.parametrize("size,pixel,rings", [(256, 2.0, 32), (200, 5.0, 60)])
def test_shared_content_up_to_a_frequency_sets_the_resolution(size, pixel, rings):
    rng = np.random.default_rng(size)
    signal = band_limited(rng, size, rings)
    noise = 0.05 * signal.std()
    first = signal + noise * rng.normal(size=signal.shape)
    second = signal + noise * rng.normal(size=signal.shape)
    q, frc = frc_curve(first, second, pixel)
    assert q[0] == pytest.approx(1 / (size * pixel)) and q[-1] == pytest.approx(1 / (2 * pixel), rel=0.02)
    assert frc[: rings - 2].min() > 0.95  # shared rings
    assert np.abs(frc[rings + 1 :]).max() < 0.5 and abs(frc[rings + 1 :].mean()) < 0.03  # independent rings
    # the curve crosses 1/7 within one ring of the cut
    assert frc_resolution(q, frc) == pytest.approx(size * pixel / rings, rel=1.5 / rings)


def test_identical_and_independent_images():
    rng = np.random.default_rng(0)
    a = rng.normal(size=(128, 128))
    q, frc = frc_curve(a, a, 1.0)
    np.testing.assert_allclose(frc, 1.0)
    assert frc_resolution(q, frc) == pytest.approx(2.0)  # never crosses: the Nyquist limit
    q, frc = frc_curve(a, rng.normal(size=a.shape), 1.0)
    assert abs(frc.mean()) < 0.03
    assert frc_resolution(q, frc) >= 1 / q[2]  # crosses in the first rings
    _, opposite = frc_curve(a, -a, 1.0)
    np.testing.assert_allclose(opposite, -1.0)
    assert frc_resolution(q, opposite) == pytest.approx(128.0)
    assert THRESHOLD == pytest.approx(1 / 7)


def test_images_must_be_square_and_alike():
    with pytest.raises(ValueError, match="square and of the same shape"):
        frc_curve(np.zeros((8, 8)), np.zeros((8, 9)), 1.0)
    with pytest.raises(ValueError, match="square and of the same shape"):
        frc_curve(np.zeros((8, 9)), np.zeros((8, 9)), 1.0)
