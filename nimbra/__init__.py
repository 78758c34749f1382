"""NIMBRA: drift correction and rendering of single-molecule localization
microscopy data, over the compiled modules _drift and _render."""

from _drift import __version__ as __version__

from ._result import DriftResult, DriftWarning
from .drift import estimate_drift
from .image import Image, render_image
from .simulate import Simulation, simulate
from .table import Localizations, from_table

__all__ = [
    "DriftResult",
    "DriftWarning",
    "Image",
    "Localizations",
    "Simulation",
    "estimate_drift",
    "from_table",
    "render_image",
    "simulate",
]
