// Module initialisation: binds NumPy's C array interface, then fills the
// module with its version, its documentation and one routine object per row.
#include "numpy_api.h"

#include "conversion.h"
#include "pyref.h"
#include "routine_object.h"
#include "routine_table.h"

// NumPy's table of C entry points, exported under its conventional name; the
// runtime version that NumPy's headers consult stays private.
extern "C" {
__attribute__((visibility("default"))) void **PyArray_API = nullptr;
int PyArray_RUNTIME_VERSION = 0;
}

namespace fitkern {
namespace {

// NumPy 1.x serves this ABI; anything else but the ABI built against is
// refused before the table is read any further.
constexpr unsigned int kNumpy1Abi = 0x01000009;

struct ModuleState {
    PyObject *error;
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "fitkern", nullptr, sizeof(ModuleState), nullptr,
    nullptr,               nullptr,   nullptr, nullptr,
};

// Reads "_ARRAY_API" of numpy.core.multiarray into PyArray_API. False with
// an exception pending, or with none when the attribute is not a capsule.
bool bind_array_api() {
    PyRef multiarray = PyRef::steal(PyImport_ImportModule("numpy.core.multiarray"));
    if (!multiarray) return false;
    PyRef api = PyRef::steal(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
    if (!api) return false;
    if (PyCapsule_CheckExact(api.get()))
        PyArray_API = static_cast<void **>(PyCapsule_GetPointer(api.get(), nullptr));
    return PyArray_API != nullptr;
}

bool version_refused(unsigned int built, unsigned int running) {
    PyErr_Format(PyExc_RuntimeError,
                 "module compiled against version %x of C-API but this version of numpy is %x",
                 built, running);
    return false;
}

// The running NumPy must serve an ABI this build knows and at least the
// C-API feature level that the build targets.
bool check_numpy_version() {
    const unsigned int abi = PyArray_GetNDArrayCVersion();
    if (abi != NPY_ABI_VERSION && abi != kNumpy1Abi) return version_refused(NPY_ABI_VERSION, abi);
    const unsigned int feature = PyArray_GetNDArrayCFeatureVersion();
    if (feature < NPY_FEATURE_VERSION) return version_refused(NPY_FEATURE_VERSION, feature);
    PyArray_RUNTIME_VERSION = static_cast<int>(feature);
    return true;
}

bool import_numpy() {
    if (bind_array_api() && check_numpy_version()) return true;
    PyArray_API = nullptr;
    if (PyErr_Occurred()) PyErr_Print();
    PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
    return false;
}

bool add(PyObject *module, const char *name, PyObject *value) {
    PyRef owned = PyRef::steal(value);
    return owned && PyModule_AddObjectRef(module, name, owned.get()) == 0;
}

bool fill_module(PyObject *module) {
    if (!add(module, "__version__", PyUnicode_FromString("$Revision: $"))) return false;
    if (!add(module, "__doc__", module_doc())) return false;
    auto *state = static_cast<ModuleState *>(PyModule_GetState(module));
    state->error = PyErr_NewException("fitkern.error", nullptr, nullptr);
    if (!state->error) return false;
    for (const RoutineRow *row = kRoutineTable; row->name; ++row)
        if (!add(module, row->name, new_routine_object(*row))) return false;
    return true;
}

}  // namespace

PyObject *error_class() noexcept {
    PyObject *module = PyState_FindModule(&module_def);
    return static_cast<ModuleState *>(PyModule_GetState(module))->error;
}

}  // namespace fitkern

PyMODINIT_FUNC PyInit_fitkern() {
    using namespace fitkern;
    PyRef module = PyRef::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    if (PyType_Ready(&RoutineObjectType) < 0) return nullptr;
    if (!import_numpy()) return nullptr;
    if (PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, "can't initialize module fitkern (failed to import numpy)");
        return nullptr;
    }
    if (!fill_module(module.get())) return nullptr;
    return module.release();
}
