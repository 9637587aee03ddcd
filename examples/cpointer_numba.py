"""Call the chi2 kernel from numba-compiled code through its C entry address.

    python examples/cpointer_numba.py [--steps 200000] [--entries 40] [--seed 0] [--nom 64]

Every routine object of fitkern carries `_cpointer`, a capsule holding the
address of its kernel. Here the address of `chi2_` becomes a ctypes function
that numba calls from compiled code, so the fitting loop of spectral_fit runs
with no interpreter between its steps. The script fits the same problem with
the interpreted loop (fitkern.chi2 at every step) and with the compiled one,
checks that both give the same result bit for bit, and reports the times.
numba comes from the project's `numba` extra. A bad option ends the script
before any work, with a one-line usage error.
"""
from __future__ import annotations

import argparse
import ctypes
import sys
import time
import types
from typing import Any, Dict, Optional, Sequence, Tuple, cast

import numpy as np

import cli

try:
    from numba import njit
except ImportError as missing:
    cli.missing_extra(missing, "numba", "cpointer_numba.py")
import fitkern
import spectral_fit as sf

_capsule_pointer = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_char_p)(
    ("PyCapsule_GetPointer", ctypes.pythonapi))


def kernel_address(routine: Any) -> int:
    """The C entry address held by a routine object's `_cpointer` (an unnamed capsule)."""
    address = _capsule_pointer(routine._cpointer, None)
    if not address:
        raise RuntimeError("the routine's _cpointer holds no address")
    return int(address)


def kernel_function(routine: Any, arguments: int) -> Any:
    """The routine's kernel as a C function of that many addresses, which
    numba-compiled code calls directly, without the interpreter lock."""
    return ctypes.CFUNCTYPE(None, *([ctypes.c_void_p] * arguments))(kernel_address(routine))


# Every argument by address, arrays as float64 (frc as pairs of them) in
# column-major order, extents as 32-bit ints:
# chi2_(chi, nrm, chi4, gweigh, vary, gwfix, fixed, sqmc, ifunr, ifuni, ders,
#       expand, expand_sig, nvary, nfix, nal, nom, nds)
# matsum_(gr, gi, en, iom, x0, dh, wb, nom, nx)
# kramskron_(frc, om, f0, wb, x0, dhx, en, nom, nx)
chi2_kernel = kernel_function(fitkern.chi2, 18)
matsum_kernel = kernel_function(fitkern.matsum, 9)
kramskron_kernel = kernel_function(fitkern.kramskron, 9)


def chi2_by_address(gweigh: sf.FArray, vary: sf.FArray,
                    tables: sf.Tables) -> Tuple[float, float, float]:
    """What fitkern.chi2(gweigh, vary, *tables) returns, without the wrapper.

    The wrapper's checks are the caller's job here: column-major float64
    arrays of matching extents, and basis indices that truncate into 1..nal
    (the fitting loop keeps them there).
    """
    gwfix, fixed, sqmc, ifunr, ifuni, ders, expand, expand_sig = tables
    out = np.empty(3)
    dims = np.empty(5, np.int32)
    dims[0] = gweigh.size
    dims[1] = gwfix.size
    dims[2] = ifunr.shape[0]
    dims[3] = sqmc.shape[0]
    dims[4] = expand.size
    r = out.ctypes.data
    d = dims.ctypes.data
    chi2_kernel(r, r + 8, r + 16, gweigh.ctypes.data, vary.ctypes.data, gwfix.ctypes.data,
                fixed.ctypes.data, sqmc.ctypes.data, ifunr.ctypes.data, ifuni.ctypes.data,
                ders.ctypes.data, expand.ctypes.data, expand_sig.ctypes.data,
                d, d + 4, d + 8, d + 12, d + 16)
    return out[0], out[1], out[2]


def compiled_loop() -> sf.Sweep:
    """spectral_fit.sweep compiled together with every function it calls.

    numba looks up a callee by name in the caller's globals when it compiles
    the caller, and needs it compiled too. So each function of the loop is
    compiled as a copy whose globals give the loop's names to the compiled
    copies.
    """
    namespace: Dict[str, Any] = dict(vars(sf))
    for f in sf.LOOP:
        namespace[f.__name__] = njit(types.FunctionType(f.__code__, namespace, f.__name__))
    return cast(sf.Sweep, namespace["sweep"])


compiled_chi2 = cast(sf.Score, njit(chi2_by_address))
compiled_sweep = compiled_loop()


def compiled_fit(problem: sf.Problem, **options: Any) -> sf.FitResult:
    """spectral_fit.fit with the loop and the scoring compiled."""
    return sf.fit(problem, score=compiled_chi2, sweeper=compiled_sweep, **options)


def same(a: sf.FitResult, b: sf.FitResult) -> bool:
    """True when two fits agree bit for bit."""
    arrays = all(np.array_equal(x, y) for x, y in
                 ((a.spectrum, b.spectrum), (a.weights, b.weights), (a.indices, b.indices)))
    return arrays and (a.chi, a.nrm, a.chi4) == (b.chi, b.nrm, b.chi4)


def parse_args(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    cli.add_fit_options(p, steps=200_000, entries=40)
    p.add_argument("--nom", type=cli.whole_number(1), default=64,
                   help="imaginary-axis frequencies (default: %(default)d)")
    return p.parse_args(argv)


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parse_args(argv)

    problem = sf.make_problem(noise=args.noise, nom=args.nom, seed=(args.seed, 0))
    steps, seed, entries = args.steps, (args.seed, 1), args.entries

    start = time.perf_counter()
    compiled_fit(problem, steps=2000, seed=0)  # compiles the loop and the call
    compile_time = time.perf_counter() - start

    start = time.perf_counter()
    interpreted = sf.fit(problem, steps=steps, entries=entries, seed=seed)
    t_interpreted = time.perf_counter() - start
    start = time.perf_counter()
    compiled = compiled_fit(problem, steps=steps, entries=entries, seed=seed)
    t_compiled = time.perf_counter() - start

    print(f"chi2_ at {kernel_address(fitkern.chi2):#x}; numba compile {compile_time:.1f} s")
    print(f"{steps} steps, {entries} poles, {args.nom} frequencies")
    print(f"interpreted loop calling fitkern.chi2: {t_interpreted:6.2f} s "
          f"({1e6 * t_interpreted / steps:.1f} us/step)")
    print(f"compiled loop calling chi2_:           {t_compiled:6.2f} s "
          f"({1e6 * t_compiled / steps:.1f} us/step)")
    print(f"speed-up {t_interpreted / t_compiled:.1f}x")
    if not same(interpreted, compiled):
        print("the two fits differ", file=sys.stderr)
        return 1
    print(f"identical results: chi {compiled.chi!r}, nrm {compiled.nrm!r}, chi4 {compiled.chi4!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
