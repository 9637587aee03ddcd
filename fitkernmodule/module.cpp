// Module initialisation: binds NumPy's C array interface, then fills the
// module with its version, its documentation and one routine object per row.
#include "numpy_api.h"

#include "conversion.h"
#include "pyref.h"
#include "routine_object.h"
#include "routine_table.h"

#include "../fitkern/fitkern.h"

// NumPy's table of C entry points, exported under its conventional name; the
// runtime version that NumPy's headers consult stays private. NumPy's header
// has already declared the table without dllexport, which a later
// declaration may not add on Windows: there the linker is asked to export it.
extern "C" {
#if defined(_WIN32)
void **PyArray_API = nullptr;
#if defined(_MSC_VER)
#pragma comment(linker, "/EXPORT:PyArray_API,DATA")
#else
__asm__(".section .drectve\n\t.ascii \" -export:PyArray_API,data\"\n\t.text");
#endif
#else
FITKERN_API void **PyArray_API = nullptr;
#endif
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

ModuleState *state_of(PyObject *module) {
    return static_cast<ModuleState *>(PyModule_GetState(module));
}

// Each import makes its own state; a module that goes releases what its
// state holds. Its routine objects hold the error class themselves and
// keep working.
int state_traverse(PyObject *module, visitproc visit, void *arg) {
    Py_VISIT(state_of(module)->error);
    return 0;
}

int state_clear(PyObject *module) {
    Py_CLEAR(state_of(module)->error);
    return 0;
}

void state_free(void *module) { state_clear(static_cast<PyObject *>(module)); }

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "fitkern",   nullptr,    sizeof(ModuleState), nullptr, nullptr,
    state_traverse,        state_clear, state_free,
};

// Entries of NumPy's table that the binding reads before it trusts the
// table: the ABI version query and the C-API feature version query.
constexpr int kAbiVersionEntry = 0;
constexpr int kFeatureVersionEntry = 211;

unsigned int query(void **api, int entry) {
    return reinterpret_cast<unsigned int (*)()>(api[entry])();
}

// Reads "_ARRAY_API" of numpy.core.multiarray. Null with an exception
// pending, or with none when the attribute is not a capsule.
void **read_array_api() {
    PyRef multiarray = PyRef::steal(PyImport_ImportModule("numpy.core.multiarray"));
    if (!multiarray) return nullptr;
    PyRef api = PyRef::steal(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
    if (!api || !PyCapsule_CheckExact(api.get())) return nullptr;
    return static_cast<void **>(PyCapsule_GetPointer(api.get(), nullptr));
}

bool version_refused(unsigned int built, unsigned int running) {
    PyErr_Format(PyExc_RuntimeError,
                 "module compiled against version %x of C-API but this version of numpy is %x",
                 built, running);
    return false;
}

// The running NumPy must serve an ABI this build knows and at least the
// C-API feature level that the build targets. An unknown ABI is refused
// before any further entry of its table is read.
bool version_accepted(void **api) {
    const unsigned int abi = query(api, kAbiVersionEntry);
    if (abi != NPY_ABI_VERSION && abi != kNumpy1Abi) return version_refused(NPY_ABI_VERSION, abi);
    const unsigned int feature = query(api, kFeatureVersionEntry);
    if (feature < NPY_FEATURE_VERSION) return version_refused(NPY_FEATURE_VERSION, feature);
    return true;
}

// The table is published only once it has passed, and a table already
// bound is never cleared: modules imported earlier (a re-import, another
// interpreter) go on using it whatever a later import meets.
bool import_numpy() {
    void **api = read_array_api();
    if (api && version_accepted(api)) {
        if (!PyArray_API) {
            PyArray_RUNTIME_VERSION = static_cast<int>(query(api, kFeatureVersionEntry));
            PyArray_API = api;
        }
        return true;
    }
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
    ModuleState *state = state_of(module);
    state->error = PyErr_NewException("fitkern.error", nullptr, nullptr);
    if (!state->error) return false;
    for (const RoutineRow *row = kRoutineTable; row->name; ++row)
        if (!add(module, row->name, new_routine_object(*row, state->error))) return false;
    return true;
}

}  // namespace
}  // namespace fitkern

PyMODINIT_FUNC PyInit_fitkern() {
    using namespace fitkern;
    PyRef module = PyRef::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    if (PyType_Ready(&RoutineObjectType) < 0) return nullptr;
    if (!import_numpy()) return nullptr;
    if (PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError,
                        "can't initialize module fitkern (failed to import numpy)");
        return nullptr;
    }
    if (!fill_module(module.get())) return nullptr;
    return module.release();
}
