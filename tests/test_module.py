"""The module's face: its attributes, its error class, and how its import
binds (or fails to bind) NumPy's C array interface."""
import ctypes
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import fitkern

STANDIN = Path(__file__).parent / "numpy_standin"

MODULE_DOC = "\n".join([
    "This module 'fitkern' is auto-generated with f2py (version:2_3473).",
    "Functions:",
    "  chi,nrm,chi4 = chi2(gweigh,vary,gwfix,fixed,sqmc,ifunr,ifuni,ders,expand,expand_sig)",
    "  gr,gi = matsum(en,iom,x0,dh,wb)",
    "  frc = kramskron(om,f0,wb,x0,dhx,en)",
    ".",
])

ROUTINES = ["chi2", "matsum", "kramskron"]


def conversion_error():
    """The exception of a refused array conversion (a 3-column sqmc)."""
    one = np.ones(1)
    with pytest.raises(Exception) as info:
        fitkern.chi2(one, one, one, one, np.ones((1, 3)), one, one, one, one, one)
    return info.value


def test_version_and_doc():
    assert fitkern.__version__ == "$Revision: $"
    assert fitkern.__doc__ == MODULE_DOC


def test_routine_objects_in_table_order_and_nothing_else():
    public = [name for name in vars(fitkern) if not name.startswith("_")]
    assert public == ROUTINES
    types = {type(getattr(fitkern, name)) for name in ROUTINES}
    assert len(types) == 1
    (routine_type,) = types
    assert routine_type.__name__ == "fortran"
    assert all(callable(getattr(fitkern, name)) for name in ROUTINES)


def test_error_class_lives_only_in_module_state(capfd):
    assert not hasattr(fitkern, "error")
    error = conversion_error()
    cls = type(error)
    assert (cls.__name__, cls.__module__, cls.__bases__) == ("error", "fitkern", (Exception,))
    assert cls not in vars(fitkern).values()
    # Every routine raises the one class.
    with pytest.raises(cls):
        fitkern.matsum(1.0, [1.0], [1.0, 2.0], [1.0], [1.0])
    capfd.readouterr()


def test_except_exception_catches_the_error(capfd):
    one = np.ones(1)
    try:
        fitkern.chi2(one, one, one, one, np.ones((1, 5)), one, one, one, one, one)
    except Exception as caught:
        assert str(caught) == "failed in converting 5th argument `sqmc' of fitkern.chi2 to C/Fortran array"
    else:
        pytest.fail("a 5-column sqmc was accepted")
    capfd.readouterr()


def test_exported_symbols():
    lib = ctypes.CDLL(fitkern.__file__)
    for name in ("PyInit_fitkern", "chi2_", "matsum_", "kramskron_"):
        assert hasattr(lib, name), name
    # The data symbol holds the very table that NumPy serves.
    from numpy.core import multiarray

    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    table = get_pointer(multiarray._ARRAY_API, None)
    assert ctypes.c_void_p.in_dll(lib, "PyArray_API").value == table


def run_python(code, *options, standin=None):
    env = dict(os.environ)
    path = [os.path.dirname(fitkern.__file__)]
    if standin is not None:
        path.insert(0, str(STANDIN))
        env["FITKERN_STANDIN"] = standin
    env["PYTHONPATH"] = os.pathsep.join(path + [env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, *options, "-c", code], env=env,
                          capture_output=True, text=True, timeout=120)


def test_import_is_warning_free():
    done = run_python("import fitkern; print(fitkern.chi2.__class__.__name__)", "-W", "error")
    assert (done.returncode, done.stdout, done.stderr) == (0, "fortran\n", "")


# The importer's side: the ImportError's text goes to stdout, so that stderr
# holds exactly what the module's initialisation printed.
IMPORT_ATTEMPT = """
try:
    import fitkern
except ImportError as e:
    print(type(e).__name__, e, sep=": ")
else:
    print("imported")
"""

IMPORT_FAILURES = [
    pytest.param("missing", ["AttributeError: module 'numpy.core.multiarray' has no attribute '_ARRAY_API'"],
                 id="no-_ARRAY_API"),
    pytest.param("not-capsule", [], id="not-a-capsule"),
    pytest.param("abi=0x3000000",
                 ["RuntimeError: module compiled against version 2000000 of C-API "
                  "but this version of numpy is 3000000"],
                 id="newer-abi"),
    pytest.param("abi=0x1000008",
                 ["RuntimeError: module compiled against version 2000000 of C-API "
                  "but this version of numpy is 1000008"],
                 id="older-abi"),
    pytest.param("broken",
                 ["Traceback (most recent call last):",
                  f'  File "{STANDIN / "numpy" / "core" / "multiarray.py"}", line',
                  "ImportError: stand-in numpy.core.multiarray cannot be loaded"],
                 id="multiarray-import-fails"),
]


@pytest.mark.parametrize("standin, printed", IMPORT_FAILURES)
def test_import_failure(standin, printed):
    done = run_python(IMPORT_ATTEMPT, standin=standin)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ImportError: numpy.core.multiarray failed to import\n"
    if not printed:
        assert done.stderr == ""
        return
    lines = done.stderr.splitlines()
    # The pending exception is printed whole, its own message last.
    assert lines[-1] == printed[-1]
    for expected in printed[:-1]:
        assert any(line.startswith(expected) for line in lines), (expected, lines)
