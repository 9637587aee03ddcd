// The engine's steps off the common path, shared by every routine: the
// parser, conversions that are not taken as given, and their refusals.
#include "engine.h"

#include "conversion.h"

namespace fitkern {
namespace {

bool fail_conversion(const char *routine, const ArgDef &arg, PyObject *error) {
    if (!PyErr_Occurred()) {
        char message[256];
        conversion_message(message, sizeof(message), routine, arg);
        PyErr_SetString(error, message);
    }
    return false;
}

}  // namespace

bool convert_scalar(const RoutineDef &routine, int step, PyObject *given, CallFrame &frame) {
    frame.callers_code_ran = true;
    char message[256];
    conversion_message(message, sizeof(message), routine.name, routine.steps[step]);
    return double_from_pyobj(&frame.scalars[step], given, message, frame.error);
}

bool convert_array(const RoutineDef &routine, int step, PyObject *given, npy_intp *extents,
                   CallFrame &frame) {
    const ArgDef &arg = routine.steps[step];
    frame.callers_code_ran = true;
    PyObject *array = input_array(arg.type_num, extents, arg.rank, given);
    if (!array) return conversion_failed(routine, step, frame);
    frame.arrays[step].hold(array);
    return true;
}

bool conversion_failed(const RoutineDef &routine, int step, CallFrame &frame) {
    return fail_conversion(routine.name, routine.steps[step], frame.error);
}

int first_step_of(unsigned steps) {
    int step = 0;
    while (!(steps & 1u)) steps >>= 1, ++step;
    return step;
}

// Any call that is not exactly the routine's positional arguments goes to
// the interpreter's parser, as a tuple and a dictionary, so that its
// refusals read as the parser words them.
bool parse_with_parser(const RoutineDef &routine, PyObject *const *args, Py_ssize_t nargs,
                       PyObject *kwnames, PyObject **params) {
    PyRef tuple = PyRef::steal(PyTuple_New(nargs));
    if (!tuple) return false;
    for (Py_ssize_t k = 0; k < nargs; ++k) PyTuple_SET_ITEM(tuple.get(), k, Py_NewRef(args[k]));
    PyRef dict;
    if (kwnames) {
        dict = PyRef::steal(PyDict_New());
        if (!dict) return false;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
            if (PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0)
                return false;
    }
    // The format names as many objects as the routine has; the parser
    // ignores the surplus pointers. The parsed objects are borrowed from
    // the tuple and the dictionary, whose items the caller holds as well.
    static_assert(kMaxParams == 10, "the parse call below hands the parser kMaxParams slots");
    return PyArg_ParseTupleAndKeywords(tuple.get(), dict.get(), routine.format.text,
                                       const_cast<char **>(routine.keywords), &params[0],
                                       &params[1], &params[2], &params[3], &params[4], &params[5],
                                       &params[6], &params[7], &params[8], &params[9]);
}

}  // namespace fitkern
