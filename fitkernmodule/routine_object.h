// The routine object type `fortran`: a callable made from one routine row.
#ifndef FITKERNMODULE_ROUTINE_OBJECT_H
#define FITKERNMODULE_ROUTINE_OBJECT_H

#include "routine_table.h"

namespace fitkern {

extern PyTypeObject RoutineObjectType;

// A new routine object serving `row`, with an empty attribute dictionary.
PyObject *new_routine_object(const RoutineRow &row) noexcept;

}  // namespace fitkern

#endif
