"""Fourier ring correlation (FRC) of two images of the same field, and the
resolution where it falls below the usual threshold of 1/7.

The FRC at spatial frequency q is the correlation of the two images' Fourier
transforms over the ring |k| = q:

    FRC(q) = Re sum F1(k) conj(F2(k)) / sqrt(sum |F1(k)|^2 sum |F2(k)|^2)

For a super-resolution image the two images are renders of two independent
halves of the localizations; the resolution is 1 / q at the first crossing.
"""

import numpy as np

THRESHOLD = 1 / 7


def frc_curve(first, second, pixel):
    """(q, frc): ring frequencies (cycles per length unit of `pixel`) from the
    first ring up to Nyquist, and the correlation over each ring. The images
    must be square and of the same shape."""
    first, second = np.asarray(first, np.float64), np.asarray(second, np.float64)
    if first.shape != second.shape or first.ndim != 2 or first.shape[0] != first.shape[1]:
        raise ValueError("the two images must be square and of the same shape")
    size = first.shape[0]
    f1, f2 = np.fft.rfft2(first), np.fft.rfft2(second)
    ky = np.fft.fftfreq(size) * size
    kx = np.fft.rfftfreq(size) * size
    ring = np.rint(np.hypot(ky[:, None], kx[None, :])).astype(np.int64).ravel()
    # rfft2 holds the columns 1 .. size/2 - 1 once for two: count them twice
    weight = np.full(f1.shape, 2.0)
    weight[:, 0] = 1.0
    if size % 2 == 0:
        weight[:, -1] = 1.0
    weight = weight.ravel()
    rings = size // 2 + 1
    cross = np.bincount(ring, weight * (f1 * np.conj(f2)).real.ravel(), minlength=rings)[:rings]
    power1 = np.bincount(ring, weight * (np.abs(f1) ** 2).ravel(), minlength=rings)[:rings]
    power2 = np.bincount(ring, weight * (np.abs(f2) ** 2).ravel(), minlength=rings)[:rings]
    with np.errstate(invalid="ignore", divide="ignore"):
        frc = cross / np.sqrt(power1 * power2)
    q = np.arange(rings) / (size * pixel)
    return q[1:], np.nan_to_num(frc[1:])


def frc_resolution(q, frc, threshold=THRESHOLD):
    """1 / q where the curve first falls below the threshold (linear between
    rings), or the Nyquist resolution 1 / q[-1] when it never does."""
    below = np.flatnonzero(frc < threshold)
    if below.size == 0:
        return 1 / q[-1]
    k = below[0]
    if k == 0:
        return 1 / q[0]
    t = (frc[k - 1] - threshold) / (frc[k - 1] - frc[k])
    return 1 / (q[k - 1] + t * (q[k] - q[k - 1]))
