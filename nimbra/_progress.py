"""Progress of a long run: a callback of the caller's, a bar on stderr, or
nothing."""

from __future__ import annotations

import sys
import time
from collections.abc import Callable
from typing import TextIO

ProgressCallback = Callable[[str, float], object]


class Progress:
    """Reports (what, fraction done) to a callback, to a one-line bar on
    stderr (progress=True), or to nothing (progress=None or False)."""

    def __init__(self, progress: bool | ProgressCallback | None, stream: TextIO | None = None):
        if progress is None or progress is False:
            self._report: ProgressCallback | None = None
        elif progress is True:
            self._report = _Bar(stream or sys.stderr)
        elif callable(progress):
            self._report = progress
        else:
            raise TypeError("progress must be None, a bool or a callable taking (message, fraction)")

    def __call__(self, message: str, fraction: float) -> None:
        if self._report is not None:
            self._report(message, min(max(float(fraction), 0.0), 1.0))


class _Bar:
    def __init__(self, stream: TextIO):
        self.stream = stream
        self.start = time.perf_counter()

    def __call__(self, message: str, fraction: float) -> None:
        filled = int(round(30 * fraction))
        elapsed = time.perf_counter() - self.start
        line = f"\r[{'#' * filled}{'.' * (30 - filled)}] {fraction:4.0%} {elapsed:6.1f} s  {message[:60]:<60}"
        self.stream.write(line + ("\n" if fraction >= 1.0 else ""))
        self.stream.flush()
