// The routine object type `fortran`: a callable made from one routine row.
#ifndef FITKERNMODULE_ROUTINE_OBJECT_H
#define FITKERNMODULE_ROUTINE_OBJECT_H

#include "routine_table.h"

namespace fitkern {

extern PyTypeObject RoutineObjectType;

// A new routine object serving `row`, with an empty attribute dictionary.
// It keeps its own reference to the module's error class.
PyObject *new_routine_object(const RoutineRow &row, PyObject *error) noexcept;

// The error class that the routine object `self` raises: held by the object
// itself, so it is there whenever the object can be called, late in
// finalisation and after its module has gone included.
PyObject *routine_error(PyObject *self) noexcept;

}  // namespace fitkern

#endif
