// Small move-only owners of Python references.
#ifndef FITKERNMODULE_PYREF_H
#define FITKERNMODULE_PYREF_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace fitkern {

// Owns one strong reference (or none); releases it when it goes.
class PyRef {
public:
    PyRef() noexcept = default;
    static PyRef steal(PyObject *o) noexcept { return PyRef(o); }
    static PyRef borrow(PyObject *o) noexcept {
        Py_XINCREF(o);
        return PyRef(o);
    }
    PyRef(PyRef &&other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    PyRef &operator=(PyRef &&other) noexcept {
        PyRef old(std::move(*this));
        obj_ = std::exchange(other.obj_, nullptr);
        return *this;
    }
    PyRef(const PyRef &) = delete;
    PyRef &operator=(const PyRef &) = delete;
    ~PyRef() { Py_XDECREF(obj_); }

    PyObject *get() const noexcept { return obj_; }
    PyObject *release() noexcept { return std::exchange(obj_, nullptr); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    explicit PyRef(PyObject *o) noexcept : obj_(o) {}
    PyObject *obj_ = nullptr;
};

// The result of an array conversion: either the caller's own array, used in
// place and never released here, or an array made anew and owned.
class ArrayRef {
public:
    ArrayRef() noexcept = default;
    ArrayRef(PyObject *array, PyObject *given) noexcept
        : array_(array), owned_(array != given) {}
    ArrayRef(ArrayRef &&other) noexcept
        : array_(std::exchange(other.array_, nullptr)), owned_(other.owned_) {}
    ArrayRef &operator=(ArrayRef &&other) noexcept {
        ArrayRef old(std::move(*this));
        array_ = std::exchange(other.array_, nullptr);
        owned_ = other.owned_;
        return *this;
    }
    ArrayRef(const ArrayRef &) = delete;
    ArrayRef &operator=(const ArrayRef &) = delete;
    ~ArrayRef() {
        if (owned_) Py_XDECREF(array_);
    }

    PyObject *get() const noexcept { return array_; }
    // Hands an owned array over to the caller (for results built with "N").
    PyObject *release() noexcept { return std::exchange(array_, nullptr); }

private:
    PyObject *array_ = nullptr;
    bool owned_ = false;
};

}  // namespace fitkern

#endif
