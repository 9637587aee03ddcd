"""A user's own imaginary-axis data for continuation.py: reading and checking
the file, the problem it makes, and the recovered spectrum written out.

The file holds, at each fermionic frequency ωₙ, the measured G(iωₙ) and its
error σ (the same σ for the real and the imaginary part):

- plain text: four columns ``ωₙ  Re G  Im G  σ``, one frequency a row, in
  increasing ωₙ; lines starting with ``#`` are comments. The measured
  expansion quantities (the moments Σⱼ A(xⱼ) dhⱼ xⱼᵖ, p = 0, 1, ...: p = 0 is
  the total weight) may follow in two comment lines,
  ``# expand: m0 m1 m2`` and ``# expand_sig: s0 s1 s2``;
- ``.npz``: arrays ``iom``, ``re``, ``im`` and ``sigma`` of one length, and
  optionally ``expand`` and ``expand_sig``.

Every check runs before any work; a file that fails one is refused in one
line (DataError).
"""

from __future__ import annotations

import argparse
import math
from pathlib import Path
from typing import Dict, List, NamedTuple, Tuple

import numpy as np

import cli
import spectral_fit as sf

COLUMNS = ("ωₙ", "Re G", "Im G", "σ")
NPZ_ARRAYS = ("iom", "re", "im", "sigma")
MOMENT_ARRAYS = ("expand", "expand_sig")


class DataError(ValueError):
    """A data file that cannot be fitted, and why, in one line."""


class Measured(NamedTuple):
    """What a data file holds."""

    iom: sf.FArray  # ωₙ (nom), positive and increasing
    re: sf.FArray  # Re G(iωₙ)
    im: sf.FArray  # Im G(iωₙ)
    sigma: sf.FArray  # error of each Re G and Im G, positive
    expand: sf.FArray  # measured moments (nds, possibly 0)
    expand_sig: sf.FArray  # their errors


def read_text(path: Path) -> Tuple[sf.FArray, Dict[str, sf.FArray]]:
    """The rows of a text file and the moments of its comment lines."""
    moments: Dict[str, sf.FArray] = {}
    rows: List[List[str]] = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = line.strip()
            if text.startswith("#"):
                key, colon, values = text[1:].partition(":")
                if colon and key.strip() in MOMENT_ARRAYS:
                    moments[key.strip()] = numbers(values.split(), f"line {number}")
            elif text:
                fields = text.split()
                if len(fields) != len(COLUMNS):
                    raise DataError(
                        f"line {number} has {len(fields)} columns; each row holds "
                        f"{len(COLUMNS)}: {', '.join(COLUMNS)}"
                    )
                rows.append(fields)
    table = numbers([v for row in rows for v in row], "a row").reshape(-1, len(COLUMNS))
    return table, moments


def numbers(fields: List[str], where: str) -> sf.FArray:
    try:
        return np.array([float(v) for v in fields], dtype=np.float64)
    except ValueError as e:
        raise DataError(f"{where} holds something that is not a number ({e})") from None


def read_npz(path: Path) -> Tuple[sf.FArray, Dict[str, sf.FArray]]:
    with np.load(path, allow_pickle=False) as f:
        missing = [name for name in NPZ_ARRAYS if name not in f.files]
        if missing:
            raise DataError(f"no array {', '.join(missing)} (it holds {', '.join(f.files)})")
        columns = [np.asarray(f[name], dtype=np.float64) for name in NPZ_ARRAYS]
        moments = {k: np.asarray(f[k], dtype=np.float64).ravel() for k in MOMENT_ARRAYS if k in f}
    if any(c.ndim != 1 for c in columns) or len({c.size for c in columns}) != 1:
        shapes = ", ".join(f"{n} {c.shape}" for n, c in zip(NPZ_ARRAYS, columns))
        raise DataError(f"{', '.join(NPZ_ARRAYS)} must be of one axis and one length: {shapes}")
    return np.stack(columns, axis=1), moments


def read(path: Path) -> Measured:
    """The file's data, checked: DataError unless a fit can take it."""
    try:
        reader = read_npz if path.suffix.lower() == ".npz" else read_text
        table, moments = reader(path)
    except DataError:
        raise
    except UnicodeDecodeError:
        raise DataError("cannot read it: not a text file (a .npz file must end in .npz)") from None
    except (OSError, ValueError) as e:
        reason = e.strerror if isinstance(e, OSError) and e.strerror else str(e)
        raise DataError(f"cannot read it: {reason}") from None
    check_table(table)
    expand, expand_sig = check_moments(moments)
    return Measured(table[:, 0], table[:, 1], table[:, 2], table[:, 3], expand, expand_sig)


def check_table(table: sf.FArray) -> None:
    if table.shape[0] == 0:
        raise DataError("no data rows")
    bad = ~np.isfinite(table)
    if bad.any():
        row, column = (int(i) for i in np.argwhere(bad)[0])
        raise DataError(f"row {row + 1}: {COLUMNS[column]} = {table[row, column]} is not finite")
    for column, what in ((3, "σ"), (0, "ωₙ")):
        low = np.flatnonzero(table[:, column] <= 0.0)
        if low.size:
            row = int(low[0])
            raise DataError(f"row {row + 1}: {what} = {table[row, column]:g} must be above 0")
    steps = np.flatnonzero(np.diff(table[:, 0]) <= 0.0)
    if steps.size:
        row = int(steps[0]) + 1
        raise DataError(
            f"row {row + 1}: ωₙ = {table[row, 0]:g} after {table[row - 1, 0]:g}; "
            "the frequencies must increase from row to row"
        )


def check_moments(moments: Dict[str, sf.FArray]) -> Tuple[sf.FArray, sf.FArray]:
    if not moments:
        return np.empty(0), np.empty(0)
    if set(moments) != set(MOMENT_ARRAYS):
        (given,) = moments
        raise DataError(f"{given} without {'expand_sig' if given == 'expand' else 'expand'}")
    expand, sig = moments["expand"], moments["expand_sig"]
    if expand.size != sig.size:
        raise DataError(f"{expand.size} moments in expand but {sig.size} errors in expand_sig")
    if not (np.all(np.isfinite(expand)) and np.all(np.isfinite(sig))):
        raise DataError("expand or expand_sig holds a value that is not finite")
    if np.any(sig <= 0.0):
        raise DataError("expand_sig holds an error that is not above 0")
    return expand, sig


def check_determined(values: int, entries: int) -> None:
    """Refuses a fit of more poles than data values, which any spectrum with
    that many poles matches (χ²/N near 0 says nothing then)."""
    if values < entries:
        raise DataError(
            f"{values} data values (Re and Im at {values // 2} frequencies) are fewer than "
            f"the fit's {entries} poles: the problem is underdetermined; "
            "give more frequencies or fewer --entries"
        )


def problem_of(data: Measured, grid: Tuple[float, float, int]) -> sf.Problem:
    """The fit's problem for measured data, on a real grid of grid[2] points
    from grid[0] to grid[1]. The true spectrum is not known: NaN, no peaks."""
    x = np.linspace(grid[0], grid[1], grid[2])
    dh = sf.trapezoid_weights(x)
    sqmc = np.asfortranarray(np.stack([data.re, data.im, data.sigma, data.sigma], axis=1))
    ifunr, ifuni = sf.basis_tables(data.iom, x)
    ders = sf.moment_table(x, data.expand.size)
    return sf.Problem(
        x,
        dh,
        np.full(x.size, np.nan),
        (),
        data.iom,
        sqmc,
        ifunr,
        ifuni,
        ders,
        data.expand,
        data.expand_sig,
    )


def real_grid(text: str) -> Tuple[float, float, int]:
    """An option type for the real grid, LOW,HIGH,POINTS."""
    parts = text.split(",")
    try:
        low, high, points = float(parts[0]), float(parts[1]), int(parts[2])
        if len(parts) != 3:
            raise IndexError
    except (ValueError, IndexError):
        raise argparse.ArgumentTypeError(
            f"expected LOW,HIGH,POINTS such as -5,5,101, got {text!r}"
        ) from None
    if not (math.isfinite(low) and math.isfinite(high) and low < high):
        raise argparse.ArgumentTypeError(f"LOW must be below HIGH, both finite, got {text!r}")
    if points < 3:
        raise argparse.ArgumentTypeError(f"POINTS must be at least 3, got {points}")
    return low, high, points


class Recovered(NamedTuple):
    """What the run writes: the recovered spectrum and its G on the real axis."""

    omega: sf.FArray  # real frequencies, the midpoints of the grid
    spectrum: sf.FArray  # A(ω) there, smoothed
    g: sf.CArray  # G(ω + i0) there


def write(
    stem: str,
    recovered: Recovered,
    grid_spectrum: sf.FArray,
    x: sf.FArray,
    settings: Dict[str, str],
) -> List[str]:
    """STEM.txt and STEM.npz, each with the run's settings; returns their names."""
    header = [f"{key}: {value}" for key, value in settings.items()]
    header.append("columns: ω, A(ω), Re G(ω + i0), Im G(ω + i0)")
    table = np.column_stack(
        [recovered.omega, recovered.spectrum, recovered.g.real, recovered.g.imag]
    )
    names = [f"{stem}.txt", f"{stem}.npz"]
    np.savetxt(names[0], table, fmt="%.10e", header="\n".join(header), encoding="utf-8")
    np.savez(
        names[1],
        omega=recovered.omega,
        spectrum=recovered.spectrum,
        g=recovered.g,
        x=x,
        grid_spectrum=grid_spectrum,
        settings=np.array([f"{k}: {v}" for k, v in settings.items()]),
    )
    return names


def writable_stem(text: str) -> str:
    """An option type for STEM of STEM.txt and STEM.npz: both must be writable."""
    for suffix in (".txt", ".npz"):
        cli.writable_file()(text + suffix)
    return text
