// What one call keeps while it runs: the arrays it holds, with where their
// elements were bound, the values it converted and the private copies its
// kernel reads.
#ifndef FITKERNMODULE_CALL_FRAME_H
#define FITKERNMODULE_CALL_FRAME_H

#include "conversion.h"
#include "numpy_api.h"
#include "routine_def.h"

#include <cstddef>
#include <memory>
#include <utility>

namespace fitkern {

// Storage for private copies of input values, on the stack while they are
// few. A copy is what the kernel reads where a value decides an address:
// the caller's array may be written by another thread while the call runs
// (NumPy releases the interpreter lock inside ufuncs), so a value checked
// in the caller's array could have changed by the time the kernel reads it.
class PrivateCopy {
public:
    // Room for n doubles, or nullptr with MemoryError set.
    double *reserve(std::size_t n) noexcept;

private:
    static constexpr std::size_t kOnStack = 64;
    double on_stack_[kOnStack];
    std::unique_ptr<double[]> on_heap_;
};

// An array that a call uses, held from its conversion to the end of the
// call, the caller's own arrays used in place included.
//
// The extents are bound from an array's shape when it is converted, and its
// data are read only when the kernel runs; in between, code of the caller's
// can run (a later argument's __array__, or another thread while NumPy
// copies with the lock released). NumPy refuses to resize an array that
// more than one holder refers to, so a reference of the call's own keeps
// the array at the size its extents were bound from. A view reads the
// buffer of its base, which NumPy would resize if the view were the base's
// only holder; so a view's base is held too, and the array that owns the
// buffer where that is another one (a memoryview's array).
//
// References cannot stop every resize: resize(refcheck=False) ignores them,
// and so does a resize through an object that holds the array's only other
// reference. So the slot also records where the elements were when they
// were bound, and intact() tells whether they are still there: the same
// address and element count, of the array and of the array that owns its
// buffer. The call checks it once every argument is converted, when no code
// of the caller's can run before the kernel.
class HeldArray {
public:
    HeldArray() noexcept = default;
    HeldArray(const HeldArray &) = delete;
    HeldArray &operator=(const HeldArray &) = delete;
    ~HeldArray() {
        if (base_) release_base();
        Py_XDECREF(array_);
    }

    // Takes over `array`, a new reference, into this empty slot; `count` is
    // its number of elements.
    void hold(PyObject *array, npy_intp count) noexcept {
        auto *a = reinterpret_cast<PyArrayObject *>(array);
        array_ = array;
        bound_ = {PyArray_DATA(a), count};
        if (PyObject *base = PyArray_BASE(a)) hold_base(a, base);
    }
    void hold(PyObject *array) noexcept {
        hold(array, Place::count_of(reinterpret_cast<PyArrayObject *>(array)));
    }
    PyObject *get() const noexcept { return array_; }
    // Whether the elements of the array held are where they were bound.
    bool intact() const noexcept {
        return bound_.is_of(reinterpret_cast<PyArrayObject *>(array_)) &&
               (!owner_ || owner_bound_.is_of(reinterpret_cast<PyArrayObject *>(owner_)));
    }
    // Hands the array over to the caller (for results built with "N").
    PyObject *release() noexcept {
        if (base_) release_base();
        return std::exchange(array_, nullptr);
    }

private:
    struct Place {
        const void *data;
        npy_intp count;
        bool is_of(PyArrayObject *a) const noexcept {
            return PyArray_DATA(a) == data && count_of(a) == count;
        }
        static npy_intp count_of(PyArrayObject *a) noexcept {
            const npy_intp *len = PyArray_DIMS(a);
            npy_intp n = 1;
            for (int k = 0; k < PyArray_NDIM(a); ++k) n *= len[k];
            return n;
        }
    };

    // A view's: its base, and the array that owns its buffer where that is
    // another one.
    void hold_base(PyArrayObject *array, PyObject *base) noexcept;
    void release_base() noexcept {
        Py_CLEAR(owner_);
        Py_CLEAR(base_);
    }

    PyObject *array_ = nullptr;
    PyObject *base_ = nullptr;
    PyObject *owner_ = nullptr;  // set only with base_
    // Written by hold before they are read; owner_bound_ only with owner_.
    Place bound_;
    Place owner_bound_;
};

// What the conversions of one call produced, indexed by conversion step.
// Arrays are released in reverse order of making when the frame goes.
struct CallFrame {
    explicit CallFrame(PyObject *error_class) : error(error_class) {}

    // Only what is read before it is written starts cleared: the arrays and
    // the copies. A scalar, a dimension variable and a result are written
    // by their conversion, the array that binds it and the kernel.
    PyObject *error;  // the class raised for refusals of the module's own
    // Set by every conversion that may have run code of the caller's (a
    // hook of the argument's, or another thread while NumPy copied), which
    // may have moved an array bound before it. A call whose arguments are
    // all used as they stand runs none.
    bool callers_code_ran = false;
    double scalars[kMaxSteps];
    double results[kMaxResults];  // the kernel's float results, if any
    HeldArray arrays[kMaxSteps];
    double *copies[kMaxSteps] = {};  // what the kernel reads instead, if set
    PrivateCopy copy_storage;
    int dims[kMaxDims];

    // What the kernel reads of an input, and where it writes an output.
    const double *data(int step) const { return address(step); }
    double *out(int step) const { return address(step); }
    const double *scalar(int step) const { return &scalars[step]; }
    const int *dim(int var) const { return &dims[var]; }

private:
    double *address(int step) const {
        if (copies[step]) return copies[step];
        return static_cast<double *>(
            PyArray_DATA(reinterpret_cast<PyArrayObject *>(arrays[step].get())));
    }
};

}  // namespace fitkern

#endif
