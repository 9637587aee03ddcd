// Conversion of Python arguments into what the kernels take.
#ifndef FITKERNMODULE_CONVERSION_H
#define FITKERNMODULE_CONVERSION_H

#include "numpy_api.h"

#include <cstdint>

namespace fitkern {

// Stores the float value of obj in *value and gives true, or sets an
// exception whose message is `message` and gives false, leaving *value
// unchanged. The exception's class is that of the failure met, else `error`.
// An interrupt, an exit or a MemoryError is never converted: it propagates
// unchanged.
bool double_from_pyobj(double *value, PyObject *obj, const char *message, PyObject *error) noexcept;

// Converts obj into an array of type_num with `rank` axes in column-major
// order. dims holds one entry per axis: -1 for a free extent, set from the
// array, or an asked extent that the array is checked against. Returns a new
// reference, to obj itself when it is used in place, else to an array made
// anew, or nullptr: then either an exception is set, or none is set and the
// extent test has written its line to stderr.
PyObject *input_array(int type_num, npy_intp *dims, int rank, PyObject *obj) noexcept;

// A new zero-filled hidden output array of the asked extents, or nullptr
// with ValueError set where an extent is not positive.
PyObject *hidden_array(int type_num, const npy_intp *dims, int rank) noexcept;

// Where an array's elements live, as far as a call can watch them until its
// kernel runs. NumPy lets an array be resized whatever refers to its buffer
// (with refcheck=False, or where the holders' references are few), and a
// resize frees the old buffer; so a call that is to read an array's memory
// later must know the array that owns that memory.
enum class Memory {
    Own,      // the array's own buffer
    Array,    // the buffer of another array, `owner`, which owns it
    Fixed,    // the buffer of an object that cannot resize it while exported
    Unknown,  // a bare address handed over by an exporter of any kind
};
struct MemoryOf {
    Memory kind;
    PyArrayObject *owner;  // borrowed; set for Memory::Array only
};
MemoryOf memory_of(PyArrayObject *array) noexcept;

// NumPy type numbers of the integer, floating and complex kinds.
inline int kind_of(int type_num) {
    if (type_num >= NPY_BYTE && type_num <= NPY_ULONGLONG) return 1;
    if (type_num >= NPY_FLOAT && type_num <= NPY_LONGDOUBLE) return 2;
    if (type_num >= NPY_CFLOAT && type_num <= NPY_CLONGDOUBLE) return 3;
    return 0;
}

// Element size of the types that the module asks for.
inline npy_intp element_size(int type_num) { return type_num == NPY_CDOUBLE ? 16 : 8; }

// Same kind and element size; an array of the asked type itself passes
// without looking anything up.
inline bool same_kind_and_size(PyArrayObject *array, int type_num) {
    if (PyArray_TYPE(array) == type_num) return true;
    const int kind = kind_of(PyArray_TYPE(array));
    return kind != 0 && kind == kind_of(type_num) &&
           PyArray_ITEMSIZE(array) == element_size(type_num);
}

inline bool usable_in_place(PyArrayObject *array, int type_num) {
    // The flags as one test: the common call takes every array through it.
    constexpr int in_place = NPY_ARRAY_F_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_WRITEABLE;
    return same_kind_and_size(array, type_num) && PyArray_CHKFLAGS(array, in_place) &&
           PyArray_ISNOTSWAPPED(array);
}

}  // namespace fitkern

#endif
