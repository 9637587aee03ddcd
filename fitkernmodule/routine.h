// How a routine is described as data, and the engine that runs any routine
// from its description: parse, convert in order, check, call the kernel.
#ifndef FITKERNMODULE_ROUTINE_H
#define FITKERNMODULE_ROUTINE_H

#include "numpy_api.h"
#include "pyref.h"

#include <cstddef>
#include <memory>

namespace fitkern {

constexpr int kMaxParams = 10;  // Python arguments of the widest routine
constexpr int kMaxSteps = 10;   // conversions of the widest routine
constexpr int kMaxRank = 2;

enum DimVar : int { kNvary, kNfix, kNom, kNal, kNds, kNx, kNumDimVars, kConstant = -1 };

// One axis of an array argument: a dimension variable, bound by the first
// array that carries it and checked against every later one, or a constant.
struct Extent {
    int var;
    npy_intp constant;
};
constexpr Extent dim(DimVar var) { return {var, 0}; }
constexpr Extent fixed_extent(npy_intp n) { return {kConstant, n}; }

enum class ArgKind { Scalar, Input, Hidden };

// One conversion step. `position` is the argument's place in the Python
// signature (from 1), 0 for a hidden output.
struct ArgDef {
    const char *name;
    int position;
    ArgKind kind;
    int type_num;
    int rank;
    Extent extents[kMaxRank];
};

constexpr ArgDef scalar_arg(const char *name, int position) {
    return {name, position, ArgKind::Scalar, NPY_DOUBLE, 0, {}};
}
constexpr ArgDef input_arg(const char *name, int position, Extent e0) {
    return {name, position, ArgKind::Input, NPY_DOUBLE, 1, {e0, {}}};
}
constexpr ArgDef input_arg(const char *name, int position, Extent e0, Extent e1) {
    return {name, position, ArgKind::Input, NPY_DOUBLE, 2, {e0, e1}};
}
constexpr ArgDef hidden_arg(const char *name, int type_num, Extent e0) {
    return {name, 0, ArgKind::Hidden, type_num, 1, {e0, {}}};
}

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

// What the conversions of one call produced, indexed by conversion step.
// Arrays are released in reverse order of making when the frame goes.
struct CallFrame {
    explicit CallFrame(PyObject *error_class) : error(error_class) {}

    PyObject *error;  // the class raised for refusals of the module's own
    double scalars[kMaxSteps] = {};
    double results[3] = {};  // the kernel's scalar results, if any
    ArrayRef arrays[kMaxSteps];
    double *copies[kMaxSteps] = {};  // what the kernel reads instead, if set
    PrivateCopy copy_storage;
    int dims[kNumDimVars] = {};
    bool bound[kNumDimVars] = {};

    template <typename T = double>
    T *data(int step) const {
        if (copies[step]) return reinterpret_cast<T *>(copies[step]);
        return static_cast<T *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(arrays[step].get())));
    }
    double *scalar(int step) { return &scalars[step]; }
    const int *dim(DimVar var) const { return &dims[var]; }
};

struct RoutineDef {
    const char *name;             // Python name, without the module
    const char *format;           // argument parser format
    const char *const *keywords;  // Python order, null-terminated
    const ArgDef *steps;         // conversion order
    int nsteps;
    // Optional test of the converted arguments before the kernel runs,
    // which may also hand the kernel private copies (CallFrame::copies);
    // sets an exception and gives false to refuse the call.
    bool (*prepare)(CallFrame &frame);
    // Calls the kernel at `kernel` with the frame's data.
    void (*run)(void *kernel, CallFrame &frame);
    // Builds the call's result, taking over the hidden outputs.
    PyObject *(*result)(CallFrame &frame);
};

PyObject *call_routine(const RoutineDef &routine, PyObject *error, PyObject *args,
                       PyObject *kwds, void *kernel) noexcept;

// "1st", "2nd", ... for a position in a signature (1 to 10).
const char *ordinal(int position);

// The message for a failed conversion of `arg` in routine `routine`.
void conversion_message(char *out, std::size_t size, const char *routine, const ArgDef &arg);

}  // namespace fitkern

#endif
