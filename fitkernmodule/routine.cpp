// The engine shared by every routine: parse, convert in the routine's order,
// bind and check dimension variables, then hand over to the routine's kernel.
#include "routine.h"

#include "conversion.h"

#include <cstdio>
#include <new>

namespace fitkern {
namespace {

// Fills the extents list from the dimension variables bound so far.
void ask_extents(const ArgDef &arg, const CallFrame &frame, npy_intp *extents) {
    for (int k = 0; k < arg.rank; ++k) {
        const Extent &e = arg.extents[k];
        if (e.var == kConstant)
            extents[k] = e.constant;
        else
            extents[k] = frame.bound[e.var] ? frame.dims[e.var] : -1;
    }
}

void bind_extents(const ArgDef &arg, const npy_intp *extents, CallFrame &frame) {
    for (int k = 0; k < arg.rank; ++k) {
        const int var = arg.extents[k].var;
        if (var == kConstant || frame.bound[var]) continue;
        frame.dims[var] = static_cast<int>(extents[k]);  // fits: checked by the conversion
        frame.bound[var] = true;
    }
}

bool fail_conversion(const char *routine, const ArgDef &arg, PyObject *error) {
    if (!PyErr_Occurred()) {
        char message[256];
        conversion_message(message, sizeof(message), routine, arg);
        PyErr_SetString(error, message);
    }
    return false;
}

bool convert_step(const RoutineDef &routine, int step, PyObject *const *params, CallFrame &frame) {
    const ArgDef &arg = routine.steps[step];
    if (arg.kind == ArgKind::Scalar) {
        // A float (or float subclass) converts to its value and cannot fail:
        // the same first step as the full conversion, without composing
        // the message that only a failure would use.
        PyObject *given = params[arg.position - 1];
        if (PyFloat_Check(given)) {
            *frame.scalar(step) = PyFloat_AS_DOUBLE(given);
            return true;
        }
        char message[256];
        conversion_message(message, sizeof(message), routine.name, arg);
        return double_from_pyobj(frame.scalar(step), given, message, frame.error) == 1;
    }
    npy_intp extents[kMaxRank];
    ask_extents(arg, frame, extents);
    const bool hidden = arg.kind == ArgKind::Hidden;
    PyObject *given = hidden ? Py_None : params[arg.position - 1];
    PyObject *array = array_from_pyobj(arg.type_num, extents, arg.rank,
                                       hidden ? kIntentHide | kIntentOut : kIntentIn, given);
    if (!array) return fail_conversion(routine.name, arg, frame.error);
    frame.arrays[step] = ArrayRef(array, given);
    bind_extents(arg, extents, frame);
    return true;
}

// Every parameter is a required object, so a call with exactly that many
// positional arguments and no keywords binds them in order and cannot fail;
// the parser handles every other call, its messages included.
bool parse_arguments(const RoutineDef &routine, PyObject *args, PyObject *kwds,
                     PyObject **params) {
    if ((!kwds || PyDict_GET_SIZE(kwds) == 0) && PyTuple_GET_SIZE(args) == routine.nparams) {
        for (int k = 0; k < routine.nparams; ++k) params[k] = PyTuple_GET_ITEM(args, k);
        return true;
    }
    // The format names as many objects as the routine has; the parser
    // ignores the surplus pointers.
    static_assert(kMaxParams == 10, "the parse call below hands the parser kMaxParams slots");
    return PyArg_ParseTupleAndKeywords(args, kwds, routine.format.text,
                                       const_cast<char **>(routine.keywords), &params[0],
                                       &params[1], &params[2], &params[3], &params[4],
                                       &params[5], &params[6], &params[7], &params[8],
                                       &params[9]);
}

// The call's result: the float results, then the hidden outputs in
// conversion order, as a tuple; a lone hidden output is the result itself.
// Built as the formats "ddd", "NN" and "N" would build them, without
// parsing a format on every call.
PyObject *build_result(const RoutineDef &routine, CallFrame &frame) {
    int hidden[kMaxSteps], nhidden = 0;
    for (int step = 0; step < routine.nsteps; ++step)
        if (routine.steps[step].kind == ArgKind::Hidden) hidden[nhidden++] = step;
    if (routine.nresults == 0 && nhidden == 1) return frame.arrays[hidden[0]].release();
    PyRef tuple = PyRef::steal(PyTuple_New(routine.nresults + nhidden));
    if (!tuple) return nullptr;  // the frame still owns the hidden outputs
    for (int k = 0; k < routine.nresults; ++k) {
        PyObject *value = PyFloat_FromDouble(frame.results[k]);
        if (!value) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), k, value);
    }
    for (int k = 0; k < nhidden; ++k)
        PyTuple_SET_ITEM(tuple.get(), routine.nresults + k, frame.arrays[hidden[k]].release());
    return tuple.release();
}

}  // namespace

double *PrivateCopy::reserve(std::size_t n) noexcept {
    if (n <= kOnStack) return on_stack_;
    on_heap_.reset(new (std::nothrow) double[n]);
    if (!on_heap_) PyErr_NoMemory();
    return on_heap_.get();
}

const char *ordinal(int position) {
    static const char *const names[] = {"",    "1st", "2nd", "3rd", "4th",  "5th",
                                        "6th", "7th", "8th", "9th", "10th"};
    static_assert(std::size(names) == kMaxParams + 1, "an ordinal for every position");
    return names[position];
}

void conversion_message(char *out, std::size_t size, const char *routine, const ArgDef &arg) {
    switch (arg.kind) {
    case ArgKind::Scalar:
        std::snprintf(out, size, "fitkern.%s() %s argument (%s) can't be converted to double",
                      routine, ordinal(arg.position), arg.name);
        break;
    case ArgKind::Input:
        std::snprintf(out, size,
                      "failed in converting %s argument `%s' of fitkern.%s to C/Fortran array",
                      ordinal(arg.position), arg.name, routine);
        break;
    case ArgKind::Hidden:
        std::snprintf(out, size, "failed in converting hidden `%s' of fitkern.%s to C/Fortran array",
                      arg.name, routine);
        break;
    }
}

PyObject *call_routine(const RoutineDef &routine, PyObject *error, PyObject *args,
                       PyObject *kwds, void *kernel) noexcept {
    PyObject *params[kMaxParams] = {};
    if (!parse_arguments(routine, args, kwds, params)) return nullptr;
    CallFrame frame(error);
    for (int step = 0; step < routine.nsteps; ++step)
        if (!convert_step(routine, step, params, frame)) return nullptr;
    if (routine.prepare && !routine.prepare(frame)) return nullptr;
    routine.run(kernel, frame);
    if (PyErr_Occurred()) return nullptr;
    return build_result(routine, frame);
}

}  // namespace fitkern
