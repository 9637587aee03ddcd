// The routine object type `fortran`: calling it calls the row's wrapper;
// attributes live in the object's own dictionary, with
// the documentation text and the kernel pointer built there on first read.
#include "routine_object.h"

#include "pyref.h"

#include <cstddef>

namespace fitkern {
namespace {

struct RoutineObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;  // the row's wrapper: the call, without an argument tuple
    const RoutineRow *row;
    PyObject *dict;
    PyObject *error;
};

RoutineObject *as_routine(PyObject *self) { return reinterpret_cast<RoutineObject *>(self); }

void routine_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_routine(self)->dict);
    Py_CLEAR(as_routine(self)->error);
    PyObject_GC_Del(self);
}

int routine_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_routine(self)->dict);
    Py_VISIT(as_routine(self)->error);
    return 0;
}

// The attribute dictionary is the one part of a routine object that changes.
// With the GIL forced off on a free-threaded interpreter (PYTHON_GIL=0, at
// the user's risk), threads may read, set and delete its entries at once.
// The dictionary's own operations lock it; what the routine object adds is
// a value handed out as a reference of its own, and the filling of a cached
// entry done under the dictionary's critical section. Builds with the GIL
// need no section.
class DictSection {
public:
#ifdef Py_GIL_DISABLED
    explicit DictSection(PyObject *dict) noexcept { PyCriticalSection_Begin(&section_, dict); }
    ~DictSection() { PyCriticalSection_End(&section_); }
#else
    explicit DictSection(PyObject *) noexcept {}
#endif
    DictSection(const DictSection &) = delete;
    DictSection &operator=(const DictSection &) = delete;

#ifdef Py_GIL_DISABLED
private:
    PyCriticalSection section_;
#endif
};

// A new reference to the value stored under `name`, or null (with an
// exception set if the lookup failed). Taken by the dictionary itself where
// it can: another thread may delete the entry, and free its value, before a
// borrowed value is taken.
PyObject *stored_value(PyObject *dict, PyObject *name) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *value = nullptr;
    PyDict_GetItemRef(dict, name, &value);
    return value;
#else
    return Py_XNewRef(PyDict_GetItemWithError(dict, name));
#endif
}

PyObject *kernel_capsule(const RoutineRow &row) noexcept {
    return PyCapsule_New(row.kernel, nullptr, nullptr);
}

// Builds the entry cached under `key` and stores it, unless another thread
// has stored one since the caller looked: the lookup, the building and the
// store are one step under the section, so that readers who missed the entry
// at the same time all return the one value stored.
PyObject *fill_cache(RoutineObject *r, PyObject *name, const char *key,
                     PyObject *(*make)(const RoutineRow &) noexcept) {
    const DictSection section(r->dict);
    if (PyObject *stored = stored_value(r->dict, name)) return stored;
    if (PyErr_Occurred()) return nullptr;
    PyRef made = PyRef::steal(make(*r->row));
    if (!made || PyDict_SetItemString(r->dict, key, made.get()) < 0) return nullptr;
    return made.release();
}

bool name_is(PyObject *name, const char *text) {
    return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, text) == 0;
}

PyObject *routine_getattro(PyObject *self, PyObject *name) {
    RoutineObject *r = as_routine(self);
    if (PyObject *stored = stored_value(r->dict, name)) return stored;
    if (PyErr_Occurred()) return nullptr;
    if (name_is(name, "__dict__")) return Py_NewRef(r->dict);
    if (name_is(name, "__doc__")) return fill_cache(r, name, "__doc__", routine_doc);
    if (name_is(name, "_cpointer")) return fill_cache(r, name, "_cpointer", kernel_capsule);
    return PyObject_GenericGetAttr(self, name);
}

int routine_setattro(PyObject *self, PyObject *name, PyObject *value) {
    RoutineObject *r = as_routine(self);
    if (name_is(name, r->row->name)) {
        PyErr_SetString(PyExc_AttributeError, "over-writing fortran routine");
        return -1;
    }
    if (value) return PyDict_SetItem(r->dict, name, value);
    if (PyDict_DelItem(r->dict, name) == 0) return 0;
    if (PyErr_ExceptionMatches(PyExc_KeyError))
        PyErr_SetString(PyExc_AttributeError, "delete non-existing fortran attribute");
    return -1;
}

}  // namespace

// A static type lists its slots positionally; the rest stay zero.
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
// clang-format off: one slot a line, named beside it
PyTypeObject RoutineObjectType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "fortran",                                 // tp_name
    sizeof(RoutineObject),                     // tp_basicsize
    0,                                         // tp_itemsize
    routine_dealloc,                           // tp_dealloc
    offsetof(RoutineObject, vectorcall),       // tp_vectorcall_offset
    nullptr,                                   // tp_getattr
    nullptr,                                   // tp_setattr
    nullptr,                                   // tp_as_async
    nullptr,                                   // tp_repr
    nullptr,                                   // tp_as_number
    nullptr,                                   // tp_as_sequence
    nullptr,                                   // tp_as_mapping
    nullptr,                                   // tp_hash
    PyVectorcall_Call,                         // tp_call, for callers without vectorcall
    nullptr,                                   // tp_str
    routine_getattro,                          // tp_getattro
    routine_setattro,                          // tp_setattro
    nullptr,                                   // tp_as_buffer
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,  // tp_flags
    nullptr,                                   // tp_doc
    routine_traverse,                          // tp_traverse
};
// clang-format on
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic pop
#endif

PyObject *routine_error(PyObject *self) noexcept { return as_routine(self)->error; }

PyObject *new_routine_object(const RoutineRow &row, PyObject *error) noexcept {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    RoutineObject *r = PyObject_GC_New(RoutineObject, &RoutineObjectType);
    if (!r) return nullptr;
    r->vectorcall = row.wrapper;
    r->row = &row;
    r->dict = dict.release();
    r->error = Py_NewRef(error);
    PyObject_GC_Track(reinterpret_cast<PyObject *>(r));
    return reinterpret_cast<PyObject *>(r);
}

}  // namespace fitkern
