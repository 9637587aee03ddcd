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
from calls import ROUTINES, exact_call, lengthened, signature_line, too_long
from checks import ERROR
from interpreter_lock import FREE_THREADED, GIL_WARNING_FILTER

STANDIN = Path(__file__).parent / "numpy_standin"

MODULE_DOC = "\n".join([
    "This module 'fitkern' is auto-generated with f2py (version:2_3473).",
    "Functions:",
    *(signature_line(r) for r in ROUTINES),
    ".",
])

def test_version_and_doc():
    assert fitkern.__version__ == "$Revision: $"
    assert fitkern.__doc__ == MODULE_DOC


def test_routine_objects_in_table_order_and_nothing_else():
    public = [name for name in vars(fitkern) if not name.startswith("_")]
    assert public == list(ROUTINES)
    types = {type(getattr(fitkern, name)) for name in ROUTINES}
    assert len(types) == 1
    (routine_type,) = types
    assert routine_type.__name__ == "fortran"
    assert all(callable(getattr(fitkern, name)) for name in ROUTINES)


def test_error_class_lives_only_in_module_state(capfd):
    assert not hasattr(fitkern, "error")
    assert (ERROR.__name__, ERROR.__module__, ERROR.__bases__) == ("error", "fitkern", (Exception,))
    assert ERROR not in vars(fitkern).values()
    # Every routine raises the one class: a 3-column sqmc, a short dh, an empty grid.
    one = np.ones(1)
    with pytest.raises(ERROR):
        fitkern.chi2(one, one, one, one, np.ones((1, 3)), one, one, one, one, one)
    with pytest.raises(ERROR):
        fitkern.matsum(1.0, [1.0], [1.0, 2.0], [1.0], [1.0])
    with pytest.raises(ERROR):
        fitkern.kramskron([1.0], [1.0], [], [], [], 0.0)
    # and so does every routine of the table, refusing an argument too long
    for routine in ROUTINES:
        with pytest.raises(ERROR):
            getattr(fitkern, routine)(**lengthened(exact_call(routine), too_long(routine)))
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
    for name in ["PyInit_fitkern"] + [r + "_" for r in ROUTINES]:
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


def test_import_is_warning_free(monkeypatch):
    # But for the one warning that a free-threaded interpreter gives by the
    # module's contract (test_free_threading.py); this child is given its
    # filters here alone.
    monkeypatch.delenv("PYTHONWARNINGS", raising=False)
    expected = ["-W", GIL_WARNING_FILTER] if FREE_THREADED else []
    done = run_python("import fitkern; print(fitkern.chi2.__class__.__name__)", "-W", "error",
                      *expected)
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


# ---- later imports, other interpreters, finalisation ----------------------

# A working call and a refused one (an extent mismatch, so that the module's
# own error class is raised), both through routine objects of the first
# import; printed as the child process saw them.
CALLS_OF_THE_FIRST_IMPORT = """
import numpy as np
def calls(matsum, label):
    gr, gi = matsum(0.0, np.array([2.0]), np.array([1.0]), np.array([1.0]), np.array([1.0]))
    print(label, "result", gr.tolist(), gi.tolist())
    try:
        matsum(0.0, [1.0], [1.0, 2.0], [1.0, 2.0, 3.0], [1.0, 2.0])
    except Exception as e:
        print(label, "refused", type(e).__module__, type(e).__name__, e)
"""

FIRST_IMPORT_WORKS = [
    "after result [-0.2] [-0.4]",
    "after refused fitkern error failed in converting 4th argument `dh' of "
    "fitkern.matsum to C/Fortran array",
]


def test_failed_reimport_leaves_the_first_module_working():
    done = run_python(CALLS_OF_THE_FIRST_IMPORT + """
import sys
import fitkern
matsum = fitkern.matsum
del sys.modules["fitkern"], fitkern
sys.modules["numpy.core.multiarray"] = None
try:
    import fitkern
except ImportError as e:
    print("reimport", e)
calls(matsum, "after")
""")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["reimport numpy.core.multiarray failed to import",
                                        *FIRST_IMPORT_WORKS]


def subinterpreters():
    for name in ("_interpreters", "_xxsubinterpreters"):
        try:
            return __import__(name)
        except ImportError:
            pass
    pytest.skip("this interpreter offers no way to make a subinterpreter")


def test_import_in_a_subinterpreter_leaves_the_first_module_working():
    module = subinterpreters().__name__
    done = run_python(CALLS_OF_THE_FIRST_IMPORT + f"""
import {module} as interpreters
import fitkern
try:  # a subinterpreter that shares the process, as single-phase modules need
    interpreter = interpreters.create("legacy")
except TypeError:
    interpreter = interpreters.create(isolated=False)
try:
    interpreters.run_string(interpreter, "import fitkern")
except Exception as e:
    print("subinterpreter", type(e).__name__)
calls(fitkern.matsum, "after")
""")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-2:] == FIRST_IMPORT_WORKS


def test_routines_raise_their_error_without_finding_their_module():
    # Late in finalisation the interpreter's table of single-phase modules is
    # gone, and looking the module up gives nothing; a refused call must not
    # depend on that lookup. Taking the module out of the table does the same.
    done = run_python(CALLS_OF_THE_FIRST_IMPORT + """
import ctypes
import fitkern
api = ctypes.pythonapi
api.PyModule_GetDef.restype = ctypes.c_void_p
api.PyModule_GetDef.argtypes = [ctypes.py_object]
api.PyState_RemoveModule.argtypes = [ctypes.c_void_p]
api.PyState_AddModule.argtypes = [ctypes.py_object, ctypes.c_void_p]
definition = api.PyModule_GetDef(fitkern)
assert api.PyState_RemoveModule(definition) == 0
calls(fitkern.matsum, "after")
api.PyState_AddModule(fitkern, definition)
""")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == FIRST_IMPORT_WORKS


def test_reimports_release_their_module_state():
    # Each import makes a new module with its own error class; a module that
    # goes must take its class along, while the routine objects of the first
    # import keep theirs and go on working.
    done = run_python(CALLS_OF_THE_FIRST_IMPORT + """
import gc, sys, weakref
import fitkern
matsum = fitkern.matsum
def error_class(module):
    try:
        module.kramskron([1.0], [1.0], [], [], [], 0.0)
    except Exception as e:
        return type(e)
def reimport():
    del sys.modules["fitkern"]
    import fitkern
    return fitkern
classes = [weakref.ref(error_class(reimport())) for _ in range(3)]
reimport()
gc.collect()
print("alive", [ref() is not None for ref in classes])
calls(matsum, "after")
""")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["alive [False, False, False]", *FIRST_IMPORT_WORKS]
