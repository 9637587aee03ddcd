// How a routine is described as data, and the engine that runs any routine
// from its description: parse, convert in order, check, call the kernel,
// build the result. A routine's argument table is the one source of its
// conversion order, keyword list, parser format and documentation lines.
#ifndef FITKERNMODULE_ROUTINE_H
#define FITKERNMODULE_ROUTINE_H

#include "conversion.h"
#include "numpy_api.h"
#include "pyref.h"
#include "routine_object.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

namespace fitkern {

// Bounds of the engine's fixed storage; every routine is checked against
// them where it is defined (see RoutineDef::make).
constexpr int kMaxParams = 10;  // the argument parser is handed this many slots
constexpr int kMaxSteps = 10;
constexpr int kMaxDims = 8;
constexpr int kMaxResults = 4;
constexpr int kMaxRank = 2;

constexpr bool same_text(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// The index of `name` in `names`; naming anything else does not compile
// where the index is needed as a constant.
template <std::size_t N>
constexpr int index_of(const char *const (&names)[N], const char *name) {
    for (std::size_t k = 0; k < N; ++k)
        if (same_text(names[k], name)) return static_cast<int>(k);
    throw "no such name";
}

// One axis of an array argument: a dimension variable of the routine (its
// index in the routine's list), bound by the first array that carries it
// and checked against every later one, or a constant.
struct Extent {
    int var;
    npy_intp constant;
};
constexpr int kConstant = -1;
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

// Calls a routine's kernel with arguments of exactly its parameter types
// (outputs double *, inputs const double *, extents const int *), so that a
// routine whose call is written for another kernel does not compile, where
// a plain call would pass a double * for a const double *.
template <typename... Params, typename... Args>
void call_kernel(void (&kernel)(Params...), Args... args) noexcept {
    static_assert(std::is_same<void(Params...), void(Args...)>::value,
                  "the arguments must have exactly the types of the kernel's parameters");
    kernel(args...);
}

// The parser's format: one required object per argument, then the name
// that its messages give the routine ("OOOOO|:fitkern.matsum").
struct ParserFormat {
    char text[kMaxParams + 40] = {};
};

// A list of names given to RoutineDef::make: none, or a whole array.
struct NameList {
    const char *const *names = nullptr;
    int count = 0;
};
template <std::size_t N>
constexpr NameList names(const char *const (&list)[N]) {
    return {list, int(N)};
}

struct RoutineDef {
    const char *name;     // Python name, without the module
    const ArgDef *steps;  // conversion order
    int nsteps;
    int nparams;              // Python arguments
    const char *const *dims;  // names of the dimension variables
    int ndims;
    const char *const *results;  // names of the float results, if any
    int nresults;
    // Python order, null-terminated: the parser's keyword list.
    const char *keywords[kMaxParams + 1];
    ParserFormat format;
    // Optional test of the converted arguments before the kernel runs,
    // which may also hand the kernel private copies (CallFrame::copies);
    // sets an exception and gives false to refuse the call.
    bool (*prepare)(CallFrame &frame);
    // Calls the routine's kernel with the frame's data.
    void (*run)(CallFrame &frame);
    // The entry address of that kernel, for _cpointer.
    void *(*kernel_address)() noexcept;

    // A routine of kernel Kernel from its tables, checked against the
    // engine's bounds where it is defined: a routine that does not fit does
    // not compile. Call::run(kernel, frame) calls the kernel it is handed;
    // it is handed Kernel, the kernel whose address _cpointer gives, so the
    // two cannot be different kernels.
    template <auto &Kernel, typename Call, std::size_t NSteps, std::size_t NDims>
    static constexpr RoutineDef make(const char *name, const ArgDef (&steps)[NSteps],
                                     const char *const (&dims)[NDims], NameList results,
                                     bool (*prepare)(CallFrame &)) {
        static_assert(NSteps <= kMaxSteps, "more conversion steps than the call frame holds");
        static_assert(NDims <= kMaxDims, "more dimension variables than the call frame holds");
        if (results.count > kMaxResults) throw "more float results than the call frame holds";
        RoutineDef r{name,
                     steps,
                     int(NSteps),
                     0,
                     dims,
                     int(NDims),
                     results.names,
                     results.count,
                     {},
                     {},
                     prepare,
                     run_kernel<Kernel, Call>,
                     address_of<Kernel>};
        for (const ArgDef &arg : steps) {
            for (int k = 0; k < arg.rank; ++k)
                if (arg.extents[k].var >= int(NDims)) throw "an extent of no dimension variable";
            if (arg.position == 0) continue;
            if (arg.position > kMaxParams) throw "more arguments than the parser is handed";
            if (r.keywords[arg.position - 1]) throw "two arguments at one position";
            r.keywords[arg.position - 1] = arg.name;
            ++r.nparams;
        }
        for (int k = 0; k < r.nparams; ++k)
            if (!r.keywords[k]) throw "a position that no argument takes";
        for (int var = 0; var < int(NDims); ++var)
            if (!carried(steps, var)) throw "a dimension variable that no array binds";
        r.format = parser_format(r.nparams, name);
        return r;
    }

private:
    template <std::size_t NSteps>
    static constexpr bool carried(const ArgDef (&steps)[NSteps], int var) {
        for (const ArgDef &arg : steps)
            for (int k = 0; k < arg.rank; ++k)
                if (arg.extents[k].var == var) return true;
        return false;
    }

    template <auto &Kernel, typename Call>
    static void run_kernel(CallFrame &frame) {
        Call::run(Kernel, frame);
    }

    template <auto &Kernel>
    static void *address_of() noexcept {
        return reinterpret_cast<void *>(&Kernel);
    }

    static constexpr ParserFormat parser_format(int nparams, const char *name) {
        ParserFormat f;
        std::size_t n = 0;
        auto put = [&](const char *text) {
            for (; *text; ++text) {
                if (n + 1 >= sizeof(f.text)) throw "routine name too long for the format";
                f.text[n++] = *text;
            }
        };
        for (int k = 0; k < nparams; ++k) put("O");
        put("|:fitkern.");
        put(name);
        return f;
    }
};

// The conversion step of the argument called `name`; naming no argument of
// the routine does not compile where the step is needed as a constant.
template <std::size_t N>
constexpr int step_of(const ArgDef (&steps)[N], const char *name) {
    for (std::size_t k = 0; k < N; ++k)
        if (same_text(steps[k].name, name)) return static_cast<int>(k);
    throw "no argument of that name";
}

// "1st", "2nd", ... for a position in a signature (1 to kMaxParams).
const char *ordinal(int position);

// The message for a failed conversion of `arg` in routine `routine`.
void conversion_message(char *out, std::size_t size, const char *routine, const ArgDef &arg);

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
// the conversion order alone: a conversion that fails ends the call.

// Whether an array converted before `step` carries dimension variable `var`.
constexpr bool bound_before(const RoutineDef &r, int step, int var) {
    for (int s = 0; s < step; ++s)
        for (int k = 0; k < r.steps[s].rank; ++k)
            if (r.steps[s].extents[k].var == var) return true;
    return false;
}

// Whether axis k of `step` binds its variable: free before the step, and on
// no earlier axis of the step.
constexpr bool binds(const RoutineDef &r, int step, int k) {
    const int var = r.steps[step].extents[k].var;
    if (var == kConstant || bound_before(r, step, var)) return false;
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
    else if constexpr (bound_before(R, Step, e.var))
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
