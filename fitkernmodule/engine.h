// The engine that runs any routine from its description: parse, convert in
// order, check that the arrays are where they were bound, prepare, call the
// kernel, build the result.
#ifndef FITKERNMODULE_ENGINE_H
#define FITKERNMODULE_ENGINE_H

#include "call_frame.h"
#include "numpy_api.h"
#include "pyref.h"
#include "routine_def.h"
#include "routine_object.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace fitkern {

// ---- the engine's steps ------------------------------------------------
// The common path is compiled once per routine (call_routine below), so that
// its table is a constant: the steps unroll, and each step's kind, rank and
// extents fold away. Everything off that path is shared, out of line.

// Binds the routine's parameters from a call that is not exactly its
// positional arguments, through the interpreter's parser.
bool parse_with_parser(const RoutineDef &routine, PyObject *const *args, Py_ssize_t nargs,
                       PyObject *kwnames, PyObject **params);
// A scalar given as anything but a float.
bool convert_scalar(const RoutineDef &routine, int step, PyObject *given, CallFrame &frame);
// The general conversion of an array argument, with the routine's messages
// on failure.
bool convert_array(const RoutineDef &routine, int step, PyObject *given, npy_intp *extents,
                   CallFrame &frame);
// Gives false, with the routine's message for the step unless an exception
// is pending.
bool conversion_failed(const RoutineDef &routine, int step, CallFrame &frame);
// The lowest step whose bit is set in `steps` (not 0).
int first_step_of(unsigned steps);

// ---- what a step's axes do, known where the routine is defined ----------
// A dimension variable is bound by the first array that carries it, and
// every later array is checked against it. Which array that is follows from
// the conversion order alone (carried_by): a conversion that fails ends the
// call.

// Whether axis k of `step` binds its variable: free before the step, and on
// no earlier axis of the step.
constexpr bool binds(const RoutineDef &r, int step, int k) {
    const int var = r.steps[step].extents[k].var;
    if (var == kConstant || carried_by(r.steps, step, var)) return false;
    for (int j = 0; j < k; ++j)
        if (r.steps[step].extents[j].var == var) return false;
    return true;
}

// The extent asked of axis K of step Step before its array converts: its
// constant, its variable's bound value, or -1 where it is free.
template <const RoutineDef &R, int Step, std::size_t K>
npy_intp asked_extent(const CallFrame &frame) {
    constexpr Extent e = R.steps[Step].extents[K];
    if constexpr (e.var == kConstant)
        return e.constant;
    else if constexpr (carried_by(R.steps, Step, e.var))
        return frame.dims[e.var];
    else
        return -1;
}

template <const RoutineDef &R, int Step, std::size_t K>
void bind_axis(npy_intp extent, CallFrame &frame) {
    constexpr int var = R.steps[Step].extents[K].var;
    if constexpr (binds(R, Step, int(K)))
        frame.dims[var] = static_cast<int>(extent);  // fits: checked by the conversion
}

// A hidden output: a new zero-filled array of extents bound before it.
template <const RoutineDef &R, int Step, std::size_t... K>
bool make_hidden(CallFrame &frame, std::index_sequence<K...>) {
    constexpr ArgDef arg = R.steps[Step];
    const npy_intp extents[] = {asked_extent<R, Step, K>(frame)...};
    PyObject *array = hidden_array(arg.type_num, extents, arg.rank);
    if (!array) return conversion_failed(R, Step, frame);
    frame.arrays[Step].hold(array, (extents[K] * ... * 1));
    return true;
}

// The common call: an ndarray of the asked type and rank, usable in place,
// whose extents are the asked ones or free ones that fit 32 bits. The
// extent test would accept it as it stands and bind the free extents to its
// own, so that is done here without the test, and the array is held; any
// other array takes the test in input_array, which words every refusal.
template <const RoutineDef &R, int Step, std::size_t... K>
bool taken_as_given(PyArrayObject *given, CallFrame &frame, std::index_sequence<K...>) {
    constexpr ArgDef arg = R.steps[Step];
    if (PyArray_NDIM(given) != arg.rank || !usable_in_place(given, arg.type_num)) return false;
    const npy_intp *len = PyArray_DIMS(given);
    const npy_intp asked[] = {asked_extent<R, Step, K>(frame)...};
    if (!((asked[K] < 0 ? len[K] <= INT32_MAX : len[K] == asked[K]) && ...)) return false;
    (bind_axis<R, Step, K>(len[K], frame), ...);
    frame.arrays[Step].hold(Py_NewRef(reinterpret_cast<PyObject *>(given)), (len[K] * ... * 1));
    return true;
}

// Any other array argument.
template <const RoutineDef &R, int Step, std::size_t... K>
bool convert_anew(PyObject *given, CallFrame &frame, std::index_sequence<K...>) {
    npy_intp extents[] = {asked_extent<R, Step, K>(frame)...};
    if (!convert_array(R, Step, given, extents, frame)) return false;
    (bind_axis<R, Step, K>(extents[K], frame), ...);
    return true;
}

template <const RoutineDef &R, int Step>
bool convert_step(PyObject *const *params, CallFrame &frame) {
    constexpr ArgDef arg = R.steps[Step];
    constexpr auto axes = std::make_index_sequence<std::size_t(arg.rank)>{};
    if constexpr (arg.kind == ArgKind::Scalar) {
        // A float (or float subclass) converts to its value and cannot fail.
        PyObject *given = params[arg.position - 1];
        if (PyFloat_Check(given)) {
            frame.scalars[Step] = PyFloat_AS_DOUBLE(given);
            return true;
        }
        return convert_scalar(R, Step, given, frame);
    } else if constexpr (arg.kind == ArgKind::Hidden) {
        return make_hidden<R, Step>(frame, axes);
    } else {
        PyObject *given = params[arg.position - 1];
        if (PyArray_Check(given) &&
            taken_as_given<R, Step>(reinterpret_cast<PyArrayObject *>(given), frame, axes))
            return true;
        return convert_anew<R, Step>(given, frame, axes);
    }
}

constexpr int hidden_count(const RoutineDef &r) {
    int n = 0;
    for (int step = 0; step < r.nsteps; ++step) n += r.steps[step].kind == ArgKind::Hidden;
    return n;
}

// The conversion step of the routine's hidden output number n.
constexpr int hidden_step(const RoutineDef &r, int n) {
    for (int step = 0; step < r.nsteps; ++step)
        if (r.steps[step].kind == ArgKind::Hidden && n-- == 0) return step;
    throw "no such hidden output";
}

// The call's result: the float results, then the hidden outputs in
// conversion order, as a tuple; a lone hidden output is the result itself.
// Built as the formats "ddd", "NN" and "N" would build them, without
// parsing a format on every call.
template <const RoutineDef &R, std::size_t... H>
PyObject *build_result(CallFrame &frame, std::index_sequence<H...>) {
    constexpr int nhidden = sizeof...(H);
    if constexpr (R.nresults == 0 && nhidden == 1) {
        return frame.arrays[hidden_step(R, 0)].release();
    } else {
        PyRef tuple = PyRef::steal(PyTuple_New(R.nresults + nhidden));
        if (!tuple) return nullptr;  // the frame still owns the hidden outputs
        for (int k = 0; k < R.nresults; ++k) {
            PyObject *value = PyFloat_FromDouble(frame.results[k]);
            if (!value) return nullptr;
            PyTuple_SET_ITEM(tuple.get(), k, value);
        }
        (PyTuple_SET_ITEM(tuple.get(), R.nresults + int(H),
                          frame.arrays[hidden_step(R, int(H))].release()),
         ...);
        return tuple.release();
    }
}

template <const RoutineDef &R, std::size_t... Steps>
bool convert_all(PyObject *const *params, CallFrame &frame, std::index_sequence<Steps...>) {
    return (convert_step<R, static_cast<int>(Steps)>(params, frame) && ...);
}

// Bit `step` set where the array of that step moved or changed its size
// since it was bound.
template <const RoutineDef &R, int Step>
unsigned moved_bit(const CallFrame &frame) noexcept {
    if constexpr (R.steps[Step].kind == ArgKind::Scalar)
        return 0;
    else
        return unsigned(!frame.arrays[Step].intact()) << Step;
}

// Refuses the call where code of the caller's that ran during the
// conversions (a later argument's hooks) moved an array bound before it,
// with the conversion error of the first such argument.
template <const RoutineDef &R, std::size_t... Steps>
bool arrays_in_place(CallFrame &frame, std::index_sequence<Steps...>) {
    static_assert(kMaxSteps <= 32, "a bit per step");
    const unsigned moved = (moved_bit<R, static_cast<int>(Steps)>(frame) | ... | 0u);
    if (!moved) return true;
    return conversion_failed(R, first_step_of(moved), frame);
}

// Runs routine R on its parameters in Python order: convert in order, bind
// and check dimension variables, prepare, call the kernel, build the result.
template <const RoutineDef &R>
PyObject *run_routine(PyObject *error, PyObject *const *params) noexcept {
    CallFrame frame(error);
    constexpr auto steps = std::make_index_sequence<std::size_t(R.nsteps)>{};
    if (!convert_all<R>(params, frame, steps)) return nullptr;
    // From here to the kernel no code of the caller's runs.
    if (frame.callers_code_ran && !arrays_in_place<R>(frame, steps)) return nullptr;
    if (R.prepare && !R.prepare(frame)) return nullptr;
    R.run(frame);
    return build_result<R>(frame, std::make_index_sequence<std::size_t(hidden_count(R))>{});
}

// Routine R's vectorcall. Every parameter is a required object, so exactly
// the routine's positional arguments bind in order and cannot fail; any
// other call goes through the parser first.
template <const RoutineDef &R>
PyObject *call_routine(PyObject *self, PyObject *const *args, std::size_t nargsf,
                       PyObject *kwnames) noexcept {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!kwnames && nargs == R.nparams) return run_routine<R>(routine_error(self), args);
    PyObject *parsed[kMaxParams] = {};
    if (!parse_with_parser(R, args, nargs, kwnames, parsed)) return nullptr;
    return run_routine<R>(routine_error(self), parsed);
}

}  // namespace fitkern

#endif
