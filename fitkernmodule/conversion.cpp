// Scalar and array conversion, the extent test and hidden output arrays.
#include "conversion.h"

#include "pyref.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

// printf-style checking of a format argument (counted from 1, the object of
// a member function included) against the arguments from `first`.
#if defined(__GNUC__) || defined(__clang__)
#define FITKERN_PRINTF_FORMAT(index, first) __attribute__((format(printf, index, first)))
#else
#define FITKERN_PRINTF_FORMAT(index, first)
#endif

namespace fitkern {
namespace {

// Deeper nesting of first items than this is refused rather than followed,
// so that a list holding itself cannot recurse without end.
constexpr int kMaxScalarDepth = 32;

// A bounded text buffer for messages and diagnostic lines.
class TextBuilder {
public:
    void add(const char *format, ...) FITKERN_PRINTF_FORMAT(2, 3) {
        va_list args;
        va_start(args, format);
        vadd(format, args);
        va_end(args);
    }
    void vadd(const char *format, va_list args) {
        if (used_ + 1 >= sizeof(text_)) return;
        const int n = std::vsnprintf(text_ + used_, sizeof(text_) - used_, format, args);
        if (n > 0) used_ += static_cast<std::size_t>(n);
        if (used_ >= sizeof(text_)) used_ = sizeof(text_) - 1;
    }
    const char *text() const { return text_; }
    // Written and flushed at once, so each refusal reaches stderr whole.
    void write_stderr() const {
        std::fwrite(text_, 1, used_, stderr);
        std::fflush(stderr);
    }

private:
    char text_[4096] = {};
    std::size_t used_ = 0;
};

// Writes the extent test's line for a refused shape; gives false.
bool refuse(const char *format, ...) FITKERN_PRINTF_FORMAT(1, 2);
bool refuse(const char *format, ...) {
    TextBuilder line;
    va_list args;
    va_start(args, format);
    line.vadd(format, args);
    va_end(args);
    line.write_stderr();
    return false;
}

// Takes the pending exception out of the way while other calls are made,
// then either puts it back or drops it.
class SetAsideError {
public:
    SetAsideError() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &tb_);
#endif
    }
    SetAsideError(const SetAsideError &) = delete;
    SetAsideError &operator=(const SetAsideError &) = delete;
    ~SetAsideError() {
#if PY_VERSION_HEX >= 0x030C0000
        Py_XDECREF(exc_);
#else
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(tb_);
#endif
    }
    void restore() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(std::exchange(exc_, nullptr));
#else
        PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                      std::exchange(tb_, nullptr));
#endif
    }

private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *exc_ = nullptr;
#else
    PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
#endif
};

using ll = long long;

bool is_text(PyObject *obj) { return PyUnicode_Check(obj) || PyBytes_Check(obj); }

// float() of an array with axes is deprecated (an error from NumPy 2.4). For
// an array whose float conversion and item access are both ndarray's own,
// the descent through item 0 gives the same value and the same failure
// class without the warning; any other array (a subclass with a __float__
// of its own, numpy.matrix, whose items keep two axes) gets float().
bool float_conversion_applies(PyObject *obj) {
    if (!PyArray_Check(obj) || PyArray_NDIM(reinterpret_cast<PyArrayObject *>(obj)) == 0)
        return true;
    const PyTypeObject *type = Py_TYPE(obj);
    const bool own_float =
        type->tp_as_number && type->tp_as_number->nb_float == PyArray_Type.tp_as_number->nb_float;
    // __getitem__ decides item 0 of a subclass; its slot is mp_subscript.
    const bool own_item = type->tp_as_mapping && type->tp_as_mapping->mp_subscript ==
                                                     PyArray_Type.tp_as_mapping->mp_subscript;
    return !(own_float && own_item);
}

// An interrupt, an exit and a failed allocation are no verdict on the value:
// they reach the caller as raised, and no fallback is tried after them.
bool must_propagate() {
    return PyErr_Occurred() &&
           (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError));
}

// The object whose value stands for obj when float() refuses it, or nullptr.
PyRef inner_object(PyObject *obj) {
    if (PyComplex_Check(obj)) {
        // An interned name: the interpreter's attribute cache keys on the
        // name object, and a fresh string per call would fill it with copies.
        PyRef name = PyRef::steal(PyUnicode_InternFromString("real"));
        return name ? PyRef::steal(PyObject_GetAttr(obj, name.get())) : PyRef();
    }
    if (is_text(obj)) return PyRef();
    if (PySequence_Check(obj)) return PyRef::steal(PySequence_GetItem(obj, 0));
    return PyRef();
}

bool scalar_value(double *value, PyObject *obj, const char *message, PyObject *error, int depth) {
    if (PyFloat_Check(obj)) {
        *value = PyFloat_AsDouble(obj);
        return true;
    }
    if (float_conversion_applies(obj)) {
        if (PyRef number = PyRef::steal(PyNumber_Float(obj))) {
            *value = PyFloat_AsDouble(number.get());
            return true;
        }
        if (must_propagate()) return false;
    }
    if (depth < kMaxScalarDepth) {
        SetAsideError float_error;
        if (PyRef inner = inner_object(obj))
            return scalar_value(value, inner.get(), message, error, depth + 1);
        if (!PyErr_Occurred()) float_error.restore();  // else the failed fetch's error stands
    }
    if (must_propagate()) return false;
    // The class of what is pending survives; its message gives way to ours.
    PyObject *cls = PyErr_Occurred();
    cls = cls ? cls : error;
    Py_INCREF(cls);
    PyErr_Clear();
    PyErr_SetString(cls, message);
    Py_DECREF(cls);
    return false;
}

PyObject *new_fortran_array(int type_num, int nd, const npy_intp *dims) {
    return PyArray_New(&PyArray_Type, nd, const_cast<npy_intp *>(dims), type_num, nullptr, nullptr,
                       0, NPY_ARRAY_F_CONTIGUOUS, nullptr);
}

// Free extents become dimension variables of 32 bits; larger ones are refused.
bool free_extents_fit(const npy_intp *dims, const bool *free_axis, int rank) {
    for (int k = 0; k < rank; ++k)
        if (free_axis[k] && dims[k] > INT32_MAX)
            return refuse("%d-th dimension must be below 2147483648 but got %lld\n", k,
                          static_cast<ll>(dims[k]));
    return true;
}

// n equal to the rank: one extent per axis.
bool fit_same_rank(const npy_intp *len, int rank, npy_intp *dims) {
    for (int k = 0; k < rank; ++k) {
        if (dims[k] < 0) {
            dims[k] = len[k];
        } else if (len[k] != dims[k] && !(len[k] == 1 && dims[k] == 0)) {
            // Covers a length of 0 or 1 under a larger asked extent too:
            // such an array holds fewer elements than the kernel reads.
            return refuse("%d-th dimension must be fixed to %lld but got %lld\n", k,
                          static_cast<ll>(dims[k]), static_cast<ll>(len[k]));
        }
    }
    return true;
}

// Fewer axes than the rank: missing axes act as axes of length 1.
bool fit_fewer_axes(const npy_intp *len, int n, npy_intp size, int rank, npy_intp *dims) {
    for (int k = 0; k < n; ++k) {
        if (dims[k] < 0) {
            dims[k] = len[k] == 0 ? 1 : len[k];
        } else if (len[k] != dims[k]) {
            return refuse("%d-th dimension must be fixed to %lld but got %lld\n", k,
                          static_cast<ll>(dims[k]), static_cast<ll>(len[k]));
        }
    }
    for (int k = n; k < rank; ++k)
        if (dims[k] > 1)
            return refuse("%d-th dimension must be %lld but got 0 (not defined).\n", k,
                          static_cast<ll>(dims[k]));
    if (size == 0 && dims[n] > 0)  // an asked 1 that an empty array cannot serve
        return refuse("%d-th dimension must be fixed to %lld but got %lld\n", n,
                      static_cast<ll>(dims[n]), 0LL);
    dims[n] = size == 0 ? 0 : 1;
    for (int k = n + 1; k < rank; ++k) dims[k] = 1;
    return true;
}

// More axes than the rank: axes of length 0 or 1 are passed over and surplus
// axes fold into the last extent, which keeps the column-major run intact.
bool fit_more_axes(const npy_intp *len, int n, npy_intp size, int rank, npy_intp *dims) {
    int effrank = 0;
    for (int a = 0; a < n; ++a) effrank += len[a] > 1;
    if (dims[rank - 1] >= 0 && effrank > rank)
        return refuse("too many axes: %d (effrank=%d), expected rank=%d\n", n, effrank, rank);
    int axis = 0;
    auto next_long_axis = [&](npy_intp *length) {
        while (axis < n && len[axis] <= 1) ++axis;
        *length = axis < n ? len[axis] : 1;
        return axis < n ? axis++ : axis;
    };
    for (int k = 0; k < rank; ++k) {
        npy_intp length;
        const int real_index = next_long_axis(&length);
        if (dims[k] < 0) {
            dims[k] = length;
        } else {
            if (length > 1 && length != dims[k])
                return refuse(
                    "%d-th dimension must be fixed to %lld but got %lld (real index=%d)\n", k,
                    static_cast<ll>(dims[k]), static_cast<ll>(length), real_index);
            if (dims[k] == 0) dims[k] = 1;
        }
    }
    for (int t = 0; t < n - rank; ++t) {
        npy_intp length;
        next_long_axis(&length);
        dims[rank - 1] *= length;
    }
    npy_intp product = 1;
    for (int k = 0; k < rank; ++k) product *= dims[k];
    if (product == size) return true;
    TextBuilder line;
    line.add("confused: size=%lld, arr_size=%lld, rank=%d, effrank=%d, arr.nd=%d, dims=[",
             static_cast<ll>(product), static_cast<ll>(size), rank, effrank, n);
    for (int k = 0; k < rank; ++k) line.add(" %lld", static_cast<ll>(dims[k]));
    line.add(" ], arr.dims=[");
    for (int a = 0; a < n; ++a) line.add(" %lld", static_cast<ll>(len[a]));
    line.add(" ]\n");
    line.write_stderr();
    return false;
}

// The extent test: whether the array's shape fits the asked extents, binding
// the free ones; a refusal writes its line to stderr.
bool dimensions_fit(PyArrayObject *array, int rank, npy_intp *dims) {
    const int n = PyArray_NDIM(array);
    const npy_intp *len = PyArray_DIMS(array);
    if (n == rank) return fit_same_rank(len, rank, dims);
    const npy_intp size = PyArray_SIZE(array);
    if (n < rank) return fit_fewer_axes(len, n, size, rank, dims);
    return fit_more_axes(len, n, size, rank, dims);
}

// Extent test plus the 32-bit limit on what it binds.
bool shape_fits(PyArrayObject *array, int rank, npy_intp *dims) {
    bool free_axis[NPY_MAXDIMS];
    for (int k = 0; k < rank; ++k) free_axis[k] = dims[k] < 0;
    return dimensions_fit(array, rank, dims) && free_extents_fit(dims, free_axis, rank);
}

PyObject *input_from_ndarray(int type_num, npy_intp *dims, int rank, PyArrayObject *given) {
    if (!shape_fits(given, rank, dims)) return nullptr;
    if (usable_in_place(given, type_num)) return Py_NewRef(reinterpret_cast<PyObject *>(given));
    PyRef copy =
        PyRef::steal(new_fortran_array(type_num, PyArray_NDIM(given), PyArray_DIMS(given)));
    if (!copy) return nullptr;
    if (PyArray_CopyInto(reinterpret_cast<PyArrayObject *>(copy.get()), given) < 0) return nullptr;
    return copy.release();
}

// NumPy can hand back memory of the object's own (an existing array from
// __array__, a buffer, an __array_interface__ address). Where no array that
// owns that memory can be watched until the kernel runs, the call reads a
// copy of its own instead, made before any other code of the caller's runs.
PyObject *input_from_object(int type_num, npy_intp *dims, int rank, PyObject *obj) {
    PyRef array = PyRef::steal(PyArray_FromAny(obj, PyArray_DescrFromType(type_num), 0, 0,
                                               NPY_ARRAY_FARRAY | NPY_ARRAY_FORCECAST, nullptr));
    if (!array) return nullptr;
    auto *made = reinterpret_cast<PyArrayObject *>(array.get());
    if (!shape_fits(made, rank, dims)) return nullptr;
    if (memory_of(made).kind != Memory::Unknown) return array.release();
    return PyArray_NewCopy(made, NPY_FORTRANORDER);
}

}  // namespace

MemoryOf memory_of(PyArrayObject *array) noexcept {
    // NumPy points a view at the array that owns the buffer, or at the
    // object that exports it; a memoryview of an array leads to that array.
    // The walk is bounded so that no chain of objects keeps it going.
    constexpr int kMaxLinks = 8;
    if (PyArray_CHKFLAGS(array, NPY_ARRAY_OWNDATA)) return {Memory::Own, nullptr};
    PyObject *base = PyArray_BASE(array);
    bool exported = false;
    for (int link = 0; link < kMaxLinks && base; ++link) {
        if (PyArray_Check(base)) {
            auto *next = reinterpret_cast<PyArrayObject *>(base);
            if (PyArray_CHKFLAGS(next, NPY_ARRAY_OWNDATA)) return {Memory::Array, next};
            base = PyArray_BASE(next);
        } else if (PyMemoryView_Check(base)) {
            base = PyMemoryView_GET_BUFFER(base)->obj;
            exported = true;
        } else if (PyBytes_Check(base) || (exported && PyByteArray_Check(base))) {
            // Bytes never change; a bytearray refuses to resize while a
            // memoryview holds its buffer.
            return {Memory::Fixed, nullptr};
        } else {
            break;
        }
    }
    return {Memory::Unknown, nullptr};
}

bool double_from_pyobj(double *value, PyObject *obj, const char *message,
                       PyObject *error) noexcept {
    return scalar_value(value, obj, message, error, 0);
}

PyObject *input_array(int type_num, npy_intp *dims, int rank, PyObject *obj) noexcept {
    if (PyArray_Check(obj))
        return input_from_ndarray(type_num, dims, rank, reinterpret_cast<PyArrayObject *>(obj));
    return input_from_object(type_num, dims, rank, obj);
}

PyObject *hidden_array(int type_num, const npy_intp *dims, int rank) noexcept {
    for (int k = 0; k < rank; ++k) {
        if (dims[k] > 0) continue;
        TextBuilder message;
        message.add(
            "failed to create intent(cache|hide)|optional array-- "
            "must have defined dimensions but got (");
        for (int a = 0; a < rank; ++a) message.add("%lld,", static_cast<ll>(dims[a]));
        message.add(")");
        PyErr_SetString(PyExc_ValueError, message.text());
        return nullptr;
    }
    PyObject *array = new_fortran_array(type_num, rank, dims);
    if (!array) return nullptr;
    // The size in bytes fits: NumPy made the array.
    npy_intp bytes = element_size(type_num);
    for (int k = 0; k < rank; ++k) bytes *= dims[k];
    std::memset(PyArray_DATA(reinterpret_cast<PyArrayObject *>(array)), 0,
                static_cast<std::size_t>(bytes));
    return array;
}

}  // namespace fitkern
