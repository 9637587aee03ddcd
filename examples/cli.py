"""What the example scripts share on the command line: option types that refuse
a bad value with argparse's own usage error, the progress bar, and the
warning of fits that stay above the noise.

A type here raises ``argparse.ArgumentTypeError``, so a bad value ends the
script before any work with exit status 2 and one line naming the option,
such as ``continuation.py: error: argument --steps: must be at least 2000
(two blocks of 1000 steps), got 0``.
"""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import signal
import sys
from pathlib import Path
from types import FrameType
from typing import TYPE_CHECKING, Callable, Iterator, List, NoReturn, Optional, Sequence, TextIO

import numpy as np

import spectral_fit as sf

if TYPE_CHECKING:
    from tqdm import tqdm


def whole_number(least: int, why: str = "") -> Callable[[str], int]:
    """An option type for integers of at least ``least``; ``why`` says why, in
    the message that refuses a smaller one."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
        if value < least:
            raise argparse.ArgumentTypeError(f"must be at least {least}{why}, got {value}")
        return value

    return parse


def positive_number(text: str) -> float:
    """An option type for finite numbers above zero."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not (math.isfinite(value) and value > 0.0):
        raise argparse.ArgumentTypeError(f"must be a finite number above 0, got {text}")
    return value


def writable_file(suffixes: Optional[Sequence[str]] = None) -> Callable[[str], str]:
    """An option type for a file the script will write at the end: its folder
    must exist and take files, and a file already there must be writable.
    ``suffixes``, when given, are the endings the writer understands.

    Nothing is written here, so a refused run leaves no trace.
    """

    def parse(text: str) -> str:
        path = Path(text)
        folder = path.parent
        if path.is_dir():
            raise argparse.ArgumentTypeError(f"{text!r} is a folder, not a file")
        if suffixes is not None and path.suffix.lower().lstrip(".") not in suffixes:
            raise argparse.ArgumentTypeError(f"{text!r} must end in {one_of(suffixes)}")
        if not folder.is_dir():
            raise argparse.ArgumentTypeError(f"cannot write {text!r}: no folder {str(folder)!r}")
        if not os.access(folder, os.W_OK | os.X_OK) or (
            path.exists() and not os.access(path, os.W_OK)
        ):
            raise argparse.ArgumentTypeError(f"cannot write {text!r}: permission denied")
        return text

    return parse


def one_of(suffixes: Sequence[str]) -> str:
    """ ".npz", or ".pdf, .png or .svg": the endings a file may have, in words."""
    names = ["." + s for s in suffixes]
    return names[0] if len(names) == 1 else f"{', '.join(names[:-1])} or {names[-1]}"


def counted(count: int, noun: str, plural: str = "") -> str:
    """ "1 spectrum", "2 spectra": a count with its noun in the right number."""
    return f"{count} {noun if count == 1 else plural or noun + 's'}"


def under_converged(misfit: sf.FArray, limit: float) -> List[int]:
    """The fits whose misfit is above the limit; failed ones (NaN) are not."""
    return [int(i) for i in np.flatnonzero(misfit > limit)]


def convergence_warning(
    misfit: sf.FArray, values: int, noun: str = "spectrum", plural: str = "spectra"
) -> Optional[str]:
    """Two lines naming the fits (each a ``noun``) that stay above the noise
    by the misfit per data value of each, fitted to ``values`` data values;
    None when every fit came down to it."""
    limit = sf.misfit_limit(values)
    named = under_converged(misfit, limit)
    if not named:
        return None
    which = ", ".join(f"{i} ({misfit[i]:.2f})" for i in named)
    return (
        f"warning: {len(named)} of {misfit.size} {plural} misfit the data by more than "
        f"their noise (misfit per data value above {limit:.2f}):\n"
        f"    {noun} (misfit) {which}; more --steps or --entries bring them down"
    )


def add_fit_options(p: argparse.ArgumentParser, *, steps: int, entries: int) -> None:
    """The options of the data and of the stochastic fit, which the scripts share."""
    p.add_argument(
        "--steps",
        type=whole_number(2 * sf.BLOCK, f" (two blocks of {sf.BLOCK} steps)"),
        default=steps,
        help="Metropolis steps of a fit (default: %(default)d)",
    )
    p.add_argument(
        "--entries",
        type=whole_number(2, " (an exchange moves weight between two)"),
        default=entries,
        help="weighted poles in a fit (default: %(default)d)",
    )
    p.add_argument(
        "--noise",
        type=positive_number,
        default=1e-4,
        help="standard deviation of the Gaussian noise on Re G and Im G (default: %(default)g)",
    )
    p.add_argument(
        "--seed",
        type=whole_number(0),
        default=0,
        help="seed of the noise and of the fits (default: %(default)d)",
    )


def progress_bar(
    total: int,
    unit: str,
    stream: TextIO = sys.stderr,
    ncols: Optional[int] = None,
    scale: bool = True,
) -> Optional[tqdm[NoReturn]]:
    """A tqdm bar of ``total`` ``unit``s on ``stream`` that fits the terminal's
    width and shows the rate and the time left. It draws only when the stream
    is a terminal: redirected, it writes nothing. None when tqdm is missing.
    ``scale`` writes large counts as 200k; without it counts stay whole
    numbers (12/32, not 12.0/32.0).
    """
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(
        total=total,
        unit=unit,
        unit_scale=scale,
        file=stream,
        disable=None,
        dynamic_ncols=ncols is None,
        ncols=ncols,
        mininterval=0.2,
        smoothing=0.1,
    )


def missing_extra(error: ImportError, extra: str, script: str) -> NoReturn:
    """Ends a script whose extra is not installed, in one line that names it."""
    name = error.name or str(error)
    raise SystemExit(
        f"{script}: needs {name}, which is not installed; install the {extra} extra: "
        f"python -m pip install '.[{extra}]' (in the fitkern source folder)"
    )


class Interrupted(BaseException):
    """Ctrl-C (SIGINT) or a kill (SIGTERM) arrived; ``status`` is the exit
    status a shell gives a process that the signal ended, 128 + its number.
    Like KeyboardInterrupt, no ``except Exception`` takes it for a failure."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum
        self.status = 128 + signum


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)


@contextlib.contextmanager
def interruptible() -> Iterator[None]:
    """Within it, SIGINT and SIGTERM raise Interrupted in the main thread.

    The first one only: a second Ctrl-C while the script winds up is ignored,
    so that the wind-up (writing what was computed) runs to its end.
    """

    def stop(signum: int, frame: Optional[FrameType]) -> None:
        for s in STOP_SIGNALS:
            signal.signal(s, signal.SIG_IGN)
        raise Interrupted(signum)

    before = {s: signal.signal(s, stop) for s in STOP_SIGNALS}
    try:
        yield
    finally:
        for s, handler in before.items():
            signal.signal(s, handler)


@contextlib.contextmanager
def signals_held(signals: Sequence[signal.Signals] = STOP_SIGNALS) -> Iterator[None]:
    """Holds the signals back until the block ends (SIGINT and SIGTERM: a
    write and the rename after it are never cut between them). Threads and
    processes started within keep them held: they leave them to this one."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    before = signal.pthread_sigmask(signal.SIG_BLOCK, signals)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
