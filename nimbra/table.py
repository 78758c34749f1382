"""Reading localizations from a table: the columns that localization
software commonly exports, found by name."""

from __future__ import annotations

import re
from collections.abc import Iterator, Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import NDArray

# Names, lower-cased with spaces, underscores and a unit in brackets
# removed, that each role is known by (ThunderSTORM, Picasso, SMAP, DECODE,
# SMLM challenge, rapidSTORM and plain exports).
ROLES: dict[str, tuple[str, ...]] = {
    "x": ("x", "xnm", "xpix", "xpos", "xposition", "positionx", "xc", "x0"),
    "y": ("y", "ynm", "ypix", "ypos", "yposition", "positiony", "yc", "y0"),
    "z": ("z", "znm", "zpos", "zposition", "positionz", "zc", "z0"),
    "frame": ("frame", "frames", "frameix", "frameid", "framenumber", "frameno", "image", "imagenumber", "t"),
    "precision": (
        "uncertainty",
        "uncertaintyxy",
        "precision",
        "locprec",
        "locprecnm",
        "localizationprecision",
        "localisationprecision",
        "crlb",
        "sigmaloc",
    ),
    "precision_x": ("lpx", "uncertaintyx", "precisionx", "locprecx", "crlbx", "xsig", "sx_loc"),
    "precision_y": ("lpy", "uncertaintyy", "precisiony", "locprecy", "crlby", "ysig", "sy_loc"),
    "precision_z": ("lpz", "uncertaintyz", "precisionz", "locprecz", "locprecznm", "crlbz", "zsig"),
}

_UNIT = re.compile(r"\s*[\[(][^\])]*[\])]\s*$")


def _key(name: str) -> str:
    """A column name as it is compared: lower case, a trailing unit in
    brackets or parentheses dropped, spaces, underscores, dashes and dots
    removed."""
    return re.sub(r"[\s_\-.]", "", _UNIT.sub("", str(name)).lower())


def _unit(name: str) -> str | None:
    """The unit a column's name states: in brackets or parentheses at its
    end, or as a suffix ("xnm", "x_pix", "lpx")."""
    match = re.search(r"[\[(]\s*([^\])]*?)\s*[\])]\s*$", str(name))
    if match:
        return match.group(1).lower()
    key = _key(name)
    for suffix in ("nm", "pix", "px", "um"):
        if key.endswith(suffix) and len(key) > len(suffix):
            return "px" if suffix == "pix" else suffix
    return None


@dataclass(frozen=True)
class Localizations:
    """Localizations read from a table: unpack as
    ``coords, frames, precision = nimbra.from_table(table)``.

    Attributes
    ----------
    coords : ndarray, shape (n, d)
        x, y (and z) in the table's units.
    frames : ndarray of int64, shape (n,)
    precision : ndarray, shape (n,) or (n, d), or None
        Localization precision from the table (per axis when the table gives
        one per axis), or the number given; None when neither.
    columns : dict
        Which column was taken for each role ("x", "y", "z", "frame",
        "precision", ...).
    """

    coords: NDArray[np.float64]
    frames: NDArray[np.int64]
    precision: NDArray[np.float64] | float | None
    columns: dict[str, str] = field(default_factory=dict)

    def __iter__(self) -> Iterator[Any]:
        return iter((self.coords, self.frames, self.precision))

    def __repr__(self) -> str:
        taken = ", ".join(f"{role}={name!r}" for role, name in self.columns.items())
        return f"Localizations({len(self.coords):,} in {self.coords.shape[1]}-D; columns {taken})"


def _columns_of(table: Any) -> dict[str, Any]:
    """Each column's name as text, and the key that reads it."""
    if hasattr(table, "columns"):
        keys = list(table.columns)
    elif isinstance(table, Mapping):
        keys = list(table.keys())
    elif getattr(table, "dtype", None) is not None and table.dtype.names:
        keys = list(table.dtype.names)
    else:
        raise TypeError("table must be a pandas DataFrame, a mapping of columns or a structured array")
    return {str(k): k for k in keys}


def _read(table: Any, keys: dict[str, Any], name: str) -> NDArray[Any]:
    return np.asarray(table[keys[name]])


def _find(names: list[str], role: str, given: str | None, required: bool) -> str | None:
    if given is not None:
        if given not in names:
            raise ValueError(f"column {given!r} for {role} is not in the table")
        return given
    matches = [n for n in names if _key(n) in ROLES[role]]
    if len(matches) > 1:
        raise ValueError(
            f"more than one column could be {role}: " + ", ".join(repr(m) for m in matches) + f"; pass {role}=..."
        )
    if not matches:
        if required:
            raise ValueError(
                f"no column for {role} found among: " + ", ".join(repr(n) for n in names) + f"; pass {role}=..."
            )
        return None
    return matches[0]


def from_table(
    table: Any,
    *,
    x: str | None = None,
    y: str | None = None,
    z: str | None = None,
    frame: str | None = None,
    precision: str | float | None = None,
    dims: int | None = None,
) -> Localizations:
    """Take the localizations of a table.

    Finds the columns that localization software commonly exports by name
    ("x [nm]", "x", "xnm", "frame", "uncertainty [nm]", "lpx", ...; case,
    spaces, underscores and a unit in brackets do not matter) and says which
    it took (``columns``). A role that two columns could fill is an error
    that names both: pass its name then.

    Parameters
    ----------
    table : pandas.DataFrame, mapping of column name to array, or structured ndarray
    x, y, z, frame : str, optional
        Column names to take instead of looking for them.
    precision : str or float, optional
        A column name, or the precision as a number (in the units of x).
    dims : {2, 3}, optional
        Take z or not; by default z is taken when a z column is found.

    Returns
    -------
    Localizations
        Unpacks into ``coords, frames, precision``.

    Raises
    ------
    ValueError
        When a role's column is missing or ambiguous, or the coordinates and
        the precision carry different units in their names.

    Examples
    --------
    >>> import nimbra
    >>> sim = nimbra.simulate(5_000, seed=0)
    >>> locs = nimbra.from_table(sim.table())
    >>> locs.columns
    {'x': 'x [nm]', 'y': 'y [nm]', 'frame': 'frame', 'precision': 'uncertainty [nm]'}
    """
    return _take(table, x=x, y=y, z=z, frame=frame, precision=precision, dims=dims, frame_required=True)


def _take(
    table: Any,
    *,
    x: str | None,
    y: str | None,
    z: str | None,
    frame: str | None,
    precision: str | float | None,
    dims: int | None,
    frame_required: bool,
) -> Localizations:
    """from_table's work; an image needs no frames, so without a frame
    column (when one is not required) the frames are all 0."""
    keys = _columns_of(table)
    names = list(keys)
    if dims not in (None, 2, 3):
        raise ValueError("dims must be 2 or 3")
    columns: dict[str, str] = {}
    for role, given in (("x", x), ("y", y)):
        found = _find(names, role, given, required=True)
        assert found is not None
        columns[role] = found
    if dims != 2:
        found_z = _find(names, "z", z, required=dims == 3)
        if found_z is not None:
            columns["z"] = found_z
    found_frame = _find(names, "frame", frame, required=frame_required)
    if found_frame is not None:
        columns["frame"] = found_frame
    axes = [columns[a] for a in ("x", "y", "z") if a in columns]
    coords = np.column_stack([_read(table, keys, c).astype(np.float64) for c in axes])
    frames = _read(table, keys, found_frame) if found_frame is not None else np.zeros(len(coords), np.int64)

    value: NDArray[np.float64] | float | None
    if isinstance(precision, (int, float, np.integer, np.floating)) and not isinstance(precision, bool):
        value = float(precision)
    else:
        found_p = _find(names, "precision", precision if isinstance(precision, str) else None, required=False)
        per_axis = [_find(names, f"precision_{a}", None, required=False) for a in "xyz"[: len(axes)]]
        if found_p is not None:
            columns["precision"] = found_p
            value = _read(table, keys, found_p).astype(np.float64)
            # A separate z precision, when the table has one, for z.
            if len(axes) == 3 and per_axis[2] is not None:
                columns["precision_z"] = per_axis[2]
                zp = _read(table, keys, per_axis[2]).astype(np.float64)
                value = np.column_stack([value, value, zp])
        elif all(p is not None for p in per_axis[:2]):
            for a, p in zip("xyz", per_axis, strict=False):
                if p is not None:
                    columns[f"precision_{a}"] = p
            parts = [_read(table, keys, p).astype(np.float64) for p in per_axis if p is not None]
            if len(axes) == 3 and per_axis[2] is None:
                parts.append(parts[0])
            value = np.column_stack(parts)
        else:
            value = None
    units = {_unit(columns[a]) for a in ("x", "y", "z") if a in columns} - {None}
    p_units = {_unit(columns[k]) for k in columns if k.startswith("precision")} - {None}
    if units and p_units and units != p_units:
        raise ValueError(
            "the coordinates and the precision are in different units: "
            + ", ".join(repr(columns[k]) for k in columns if k != "frame")
        )
    return Localizations(coords, frames, value, columns)
