"""Stand-in numpy.core.multiarray; FITKERN_STANDIN picks what it offers:

missing      no attribute _ARRAY_API
not-capsule  _ARRAY_API is a plain object
abi=0xN      _ARRAY_API is a capsule over a one-entry table whose entry, the
             ABI version query, returns N
broken       importing this module fails
"""
import ctypes
import os

_case = os.environ.get("FITKERN_STANDIN", "")

if _case == "broken":
    raise ImportError("stand-in numpy.core.multiarray cannot be loaded")

if _case == "not-capsule":
    _ARRAY_API = object()

if _case.startswith("abi="):
    _abi = int(_case[len("abi="):], 0)
    # Only the first entry exists: a module that reads any further entry of
    # this table reads unowned memory.
    _version_query = ctypes.CFUNCTYPE(ctypes.c_uint)(lambda: _abi)
    _table = (ctypes.c_void_p * 1)(ctypes.cast(_version_query, ctypes.c_void_p))
    _capsule_new = ctypes.pythonapi.PyCapsule_New
    _capsule_new.restype = ctypes.py_object
    _capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    _ARRAY_API = _capsule_new(ctypes.addressof(_table), None, None)
