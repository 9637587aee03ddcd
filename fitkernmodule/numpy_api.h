// The one way the module units include NumPy's C array interface.
//
// The table pointer is bound by the module's own initialisation (module.cpp)
// and exported as the data symbol PyArray_API, so every unit declares it
// rather than defining NumPy's private import function.
#ifndef FITKERNMODULE_NUMPY_API_H
#define FITKERNMODULE_NUMPY_API_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Target a C-API level that NumPy 1.26 still serves; one build runs on 1.26+
// and on 2.x.
#define NPY_TARGET_VERSION NPY_1_25_API_VERSION
#define NPY_NO_DEPRECATED_API NPY_1_25_API_VERSION
#define NO_IMPORT_ARRAY
#define NPY_API_SYMBOL_ATTRIBUTE
#include <numpy/arrayobject.h>

#endif
