"""Run by test_free_threading.py in a child process: eight threads call all
three routines while other threads read, set and delete the routine objects'
attributes, the cached __doc__ and _cpointer entries above all.

    python stress_attributes.py CALLS ROUNDS

Each caller makes CALLS calls. The attribute threads take the routine
objects one after another, all of them on the same one at a time, and do
their one operation ROUNDS times on each. Prints one line, "survived" and
the counts, and exits 0 when every call gave the serial result bit for bit
and every attribute operation one of the outcomes it may give.
"""
import ctypes
import sys
import threading

import numpy as np

import fitkern
from calls import ROUTINES, random_call

CALLERS = 8
CALLS, ROUNDS = int(sys.argv[1]), int(sys.argv[2])
REPLACED = "a text that a thread stored"

routines = {name: getattr(fitkern, name) for name in ROUTINES}
library = ctypes.CDLL(fitkern.__file__)
addresses = {name: ctypes.cast(getattr(library, name + "_"), ctypes.c_void_p).value
             for name in ROUTINES}
capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
capsule_pointer.restype = ctypes.c_void_p
docs = {name: r.__doc__ for name, r in routines.items()}
Capsule = type(fitkern.chi2._cpointer)


def outcome(name, args):
    """The call's results as bytes, or its exception as class and message."""
    try:
        result = routines[name](**args)
    except Exception as e:  # noqa: BLE001 - compared as class and message
        return type(e), str(e)
    parts = result if isinstance(result, tuple) else (result,)
    return tuple(np.asarray(p).tobytes() for p in parts)


rng = np.random.default_rng(22)
calls = [(name, random_call(name, rng)) for name in ROUTINES for _ in range(4)]
# Two refusals among them: a basis index out of range, an empty grid.
bad_index = random_call("chi2", rng)
bad_index["vary"][-1] = bad_index["ifunr"].shape[0] + 1.0
calls += [("chi2", bad_index), ("kramskron", random_call("kramskron", rng, nx=0))]
serial = [outcome(name, args) for name, args in calls]

failures = []
lock = threading.Lock()


def failed(what):
    with lock:
        failures.append(what)


def caller(seed):
    for k in np.random.default_rng(seed).integers(0, len(calls), size=CALLS):
        name, args = calls[k]
        if outcome(name, args) != serial[k]:
            failed(f"{name} call {k} differs from the serial one")


# Some of the values that readers were handed, checked once more when the
# threads are done: one that was freed while a reader took it would by then
# be overwritten by newer objects.
seen = []


def read_doc(name, r, k):
    doc = r.__doc__
    if type(doc) is not str or doc not in (docs[name], REPLACED):
        failed(f"{name}.__doc__ is {doc!r:.60}")
    if k % 16 == 0:
        seen.append((name, "__doc__", doc))


def read_cpointer(name, r, k):
    capsule = r._cpointer
    if type(capsule) is not Capsule:
        failed(f"{name}._cpointer is {capsule!r:.60}")
    if k % 16 == 0:
        seen.append((name, "_cpointer", capsule))


def read_dict(name, r, k):
    r.__dict__.get("note")
    getattr(r, "note", None)


# A thread that builds a cached entry and deletes it again is its owner: the
# value goes the moment it is deleted, while other threads may be taking it.
def rebuilder(attribute):
    def rebuild_and_delete(name, r, k):
        getattr(r, attribute)
        delete(name, r, attribute)
    return rebuild_and_delete


def delete(name, r, attribute):
    try:
        delattr(r, attribute)
    except AttributeError as e:
        if e.args != ("delete non-existing fortran attribute",):
            failed(f"del {name}.{attribute}: {e}")


def write(name, r, k):
    r.__doc__ = REPLACED
    r.note = name
    delete(name, r, "note")
    try:
        setattr(r, name, None)
        failed(f"{name}.{name} was overwritten")
    except AttributeError as e:
        if e.args != ("over-writing fortran routine",):
            failed(f"{name}.{name} = None: {e}")


operations = ([read_doc] * 3 + [read_cpointer] * 3 + [rebuilder("__doc__"), rebuilder("_cpointer")]
              + [read_dict, write])
start = threading.Barrier(len(operations))


def attribute_thread(operation):
    def run():
        for name, r in routines.items():
            start.wait()
            for k in range(ROUNDS):
                operation(name, r, k)
    return run


threads = [threading.Thread(target=caller, args=(seed,)) for seed in range(CALLERS)]
threads += [threading.Thread(target=attribute_thread(op)) for op in operations]
for t in threads:
    t.start()
for t in threads:
    t.join()

for name, attribute, value in seen:
    if attribute == "__doc__" and value not in (docs[name], REPLACED):
        failed(f"{name}.__doc__ became {value!r:.60}")
    if attribute == "_cpointer" and capsule_pointer(value, None) != addresses[name]:
        failed(f"{name}._cpointer became {value!r:.60}")
for line in failures[:10]:
    print(line)
gil = getattr(sys, "_is_gil_enabled", lambda: True)()
print("survived" if not failures else "FAILED", len(calls), "calls", len(failures), "failures",
      "gil" if gil else "no-gil")
sys.exit(1 if failures else 0)
