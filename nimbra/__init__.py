"""NIMBRA: drift correction and rendering of single-molecule localization
microscopy data, over the compiled modules _drift and _render."""

from ._result import DriftResult, DriftWarning
from .drift import estimate_drift
from .simulate import Simulation, simulate
from .table import Localizations, from_table

__all__ = [
    "DriftResult",
    "DriftWarning",
    "Localizations",
    "Simulation",
    "estimate_drift",
    "from_table",
    "simulate",
]
