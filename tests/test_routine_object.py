"""Attributes of the routine objects: __doc__, _cpointer, __dict__, stored values."""
import ctypes
import inspect
import pydoc
import re
import subprocess
import sys
import textwrap

import pytest

import fitkern
from calls import ROUTINES as NAMES
from calls import doc_text
from checks import kernel

@pytest.fixture(autouse=True)
def routine_dicts():
    """Each routine's attribute dictionary, emptied for the test and restored after."""
    dicts = {name: getattr(fitkern, name).__dict__ for name in NAMES}
    saved = {name: dict(d) for name, d in dicts.items()}
    for d in dicts.values():
        d.clear()
    yield dicts
    for name, d in dicts.items():
        d.clear()
        d.update(saved[name])


def capsule_pointer(capsule):
    get = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_char_p)(
        ("PyCapsule_GetPointer", ctypes.pythonapi))
    return get(capsule, None)


def kernel_address(name):
    return ctypes.cast(kernel(name), ctypes.c_void_p).value


# ---- __doc__ --------------------------------------------------------------

@pytest.mark.parametrize("name", NAMES)
def test_doc_is_name_dash_text_and_line_feed(name):
    doc = getattr(fitkern, name).__doc__
    assert type(doc) is str
    assert doc == doc_text(name)


def test_doc_ends_with_the_last_result_line():
    assert fitkern.kramskron.__doc__.endswith("\n  frc : rank-1 array('D') with bounds (nom)\n")
    assert fitkern.chi2.__doc__.startswith("chi2 - Function signature:\n")


def test_doc_is_cached_until_deleted(routine_dicts):
    r, d = fitkern.matsum, routine_dicts["matsum"]
    first = r.__doc__
    assert r.__doc__ is first
    assert d["__doc__"] is first
    del r.__doc__
    assert "__doc__" not in d
    with pytest.raises(AttributeError, match="^delete non-existing fortran attribute$"):
        del r.__doc__
    again = r.__doc__
    assert again == first and again is not first
    assert d["__doc__"] is again


def test_python_tools_read_the_doc():
    assert inspect.getdoc(fitkern.chi2) == doc_text("chi2").rstrip("\n")
    # help() documents the object through its class; it must not stumble
    assert "fortran object" in pydoc.render_doc(fitkern.chi2)


# ---- _cpointer ------------------------------------------------------------

@pytest.mark.parametrize("name", NAMES)
def test_cpointer_holds_the_kernel_address(name, routine_dicts):
    r = getattr(fitkern, name)
    capsule = r._cpointer
    assert type(capsule).__name__ == "PyCapsule"
    assert capsule_pointer(capsule) == kernel_address(name)
    assert r._cpointer is capsule
    assert routine_dicts[name]["_cpointer"] is capsule


def test_cpointer_is_rebuilt_after_del():
    r = fitkern.chi2
    first = r._cpointer
    del r._cpointer
    again = r._cpointer
    assert again is not first
    assert capsule_pointer(again) == capsule_pointer(first) == kernel_address("chi2")


# ---- __dict__ and stored values -------------------------------------------

def test_dict_is_the_attribute_dictionary_and_holds_exactly_the_cached_entries(routine_dicts):
    r, d = fitkern.kramskron, routine_dicts["kramskron"]
    assert r.__dict__ is d and d == {}
    # reads that the object answers without caching leave it alone
    r.__class__, repr(r), hash(r), r.__dict__
    with pytest.raises(AttributeError):
        r.unset_name
    assert d == {}
    doc, pointer = r.__doc__, r._cpointer
    assert d == {"__doc__": doc, "_cpointer": pointer}


def test_fresh_objects_have_empty_dicts():
    code = textwrap.dedent(f"""
        import fitkern
        objects = [getattr(fitkern, name) for name in {list(NAMES)!r}]
        print([len(r.__dict__) for r in objects])
        for r in objects:
            r.__doc__, r._cpointer
        print([sorted(r.__dict__) for r in objects])
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.splitlines() == [str([0] * len(NAMES)),
                                       str([["__doc__", "_cpointer"]] * len(NAMES))]


@pytest.mark.parametrize("attr", ["__doc__", "_cpointer", "__dict__", "note", "matsum"])
def test_stored_value_shadows_and_del_uncovers(attr, routine_dicts):
    r, d = fitkern.chi2, routine_dicts["chi2"]
    value = object()
    setattr(r, attr, value)
    assert getattr(r, attr) is value
    assert d[attr] is value
    delattr(r, attr)
    assert attr not in d
    with pytest.raises(AttributeError, match="^delete non-existing fortran attribute$"):
        delattr(r, attr)


def test_built_values_return_once_the_stored_ones_are_gone():
    r = fitkern.chi2
    r.__doc__ = "mine"
    assert r.__doc__ == "mine"
    del r.__doc__
    assert r.__doc__ == doc_text("chi2")
    r.__dict__ = {"x": 1}
    assert r.__dict__ == {"x": 1}
    del r.__dict__
    assert r.__dict__ == {"__doc__": doc_text("chi2")}


@pytest.mark.parametrize("name", NAMES)
def test_storage_is_per_object(name, routine_dicts):
    value = [1, 2]
    getattr(fitkern, name).note = value
    assert getattr(fitkern, name).note is value
    assert routine_dicts[name] == {"note": value}
    for other in NAMES:
        if other == name:
            continue
        assert routine_dicts[other] == {}
        with pytest.raises(AttributeError):
            getattr(fitkern, other).note


@pytest.mark.parametrize("name", NAMES)
def test_own_name_cannot_be_set_or_deleted(name, routine_dicts):
    r = getattr(fitkern, name)
    with pytest.raises(AttributeError, match="^over-writing fortran routine$"):
        setattr(r, name, 1)
    with pytest.raises(AttributeError, match="^over-writing fortran routine$"):
        delattr(r, name)
    assert routine_dicts[name] == {}
    with pytest.raises(AttributeError, match=name):
        getattr(r, name)


@pytest.mark.parametrize("attr", ["never_set", "chi4", "_cpointers", "doc"])
def test_unset_names_raise_attribute_error_naming_them(attr):
    with pytest.raises(AttributeError, match=re.escape(repr(attr))):
        getattr(fitkern.matsum, attr)
    assert getattr(fitkern.matsum, attr, "default") == "default"
    assert not hasattr(fitkern.matsum, attr)


# ---- what every object has ------------------------------------------------

def test_type_is_fortran_and_shared():
    types = {type(getattr(fitkern, name)) for name in NAMES}
    assert len(types) == 1
    (cls,) = types
    assert cls.__name__ == "fortran"
    assert all(getattr(fitkern, name).__class__ is cls for name in NAMES)


@pytest.mark.parametrize("name", NAMES)
def test_repr_hash_and_equality_follow_identity(name):
    r = getattr(fitkern, name)
    assert re.fullmatch(r"<fortran object at 0x[0-9a-fA-F]+>", repr(r))
    assert hash(r) == object.__hash__(r)
    assert r == r and {r: 1}[r] == 1
    assert all(r != getattr(fitkern, other) for other in NAMES if other != name)


def test_instances_cannot_be_made_from_python():
    cls = type(fitkern.chi2)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)
    with pytest.raises(TypeError):
        type("sub", (cls,), {})
