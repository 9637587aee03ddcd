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

}  // namespace fitkern

#endif
