// Conversion of Python arguments into what the kernels take.
#ifndef FITKERNMODULE_CONVERSION_H
#define FITKERNMODULE_CONVERSION_H

#include "numpy_api.h"

namespace fitkern {

enum Intent : int {
    kIntentIn = 1,
    kIntentOut = 4,
    kIntentHide = 8,
};

// Stores the float value of obj in *value and returns 1, or sets an exception
// whose message is `message` and returns 0, leaving *value unchanged. The
// exception's class is that of the failure met, else `error`. An interrupt,
// an exit or a MemoryError is never converted: it propagates unchanged.
int double_from_pyobj(double *value, PyObject *obj, const char *message,
                      PyObject *error) noexcept;

// Converts obj into an array of type_num with `rank` axes in column-major
// order. dims holds one entry per axis: -1 for a free extent, set from the
// array, or an asked extent that the array is checked against. Returns obj
// itself (borrowed) when it is used in place, else a new reference, or
// nullptr: then either an exception is set, or none is set and the extent
// test has written its line to stderr. Hidden outputs ignore obj.
PyObject *array_from_pyobj(int type_num, npy_intp *dims, int rank, int intent,
                           PyObject *obj) noexcept;

// The extent test: 0 when the shape fits, 1 after writing one line to stderr.
int check_and_fix_dimensions(PyArrayObject *array, int rank, npy_intp *dims) noexcept;

}  // namespace fitkern

#endif
