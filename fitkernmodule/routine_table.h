// The module's routine table: one row per routine, ended by a row whose name
// is null.
#ifndef FITKERNMODULE_ROUTINE_TABLE_H
#define FITKERNMODULE_ROUTINE_TABLE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fitkern {

struct RoutineDef;

// A routine's wrapper: the routine object's vectorcall, entered with the
// object and the arguments as the interpreter hands them (positional values,
// then the values of the keywords named in kwnames, which is null without
// keywords). It calls the routine's own kernel.
using Wrapper = vectorcallfunc;

struct RoutineRow {
    const char *name;
    void *kernel;  // entry address of the routine's kernel
    Wrapper wrapper;
    const RoutineDef *def;  // arguments and results, which the texts list
};

extern const RoutineRow kRoutineTable[];

// name + " - " + the routine's documentation text + a line feed.
PyObject *routine_doc(const RoutineRow &row) noexcept;
// The module's documentation text, listing every routine's signature.
PyObject *module_doc() noexcept;

}  // namespace fitkern

#endif
