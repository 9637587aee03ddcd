// The module's routine table: one row per routine, ended by a row whose name
// is null.
#ifndef FITKERNMODULE_ROUTINE_TABLE_H
#define FITKERNMODULE_ROUTINE_TABLE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fitkern {

using Wrapper = PyObject *(*)(PyObject *self, PyObject *args, PyObject *kwds, void *kernel);

struct RoutineRow {
    const char *name;
    void *kernel;           // entry address of the routine's kernel
    Wrapper wrapper;
    const char *signature;  // the call line shared by both documentation texts
    const char *details;    // the documentation text after the signature
};

extern const RoutineRow kRoutineTable[];

// name + " - " + the row's documentation text + a line feed.
PyObject *routine_doc(const RoutineRow &row) noexcept;
// The module's documentation text, listing every routine's signature.
PyObject *module_doc() noexcept;

}  // namespace fitkern

#endif
