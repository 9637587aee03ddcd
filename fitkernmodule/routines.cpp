// The three routines as data, each in a namespace of its own: its dimension
// variables, its arguments in conversion order, its float results, the one
// line that calls a kernel of its parameters (Call::run, handed the kernel),
// and its kernel, named once where the routine is made; then the routine
// table.
#include "engine.h"
#include "routine_table.h"

#include "../fitkern/fitkern.h"

namespace fitkern {
namespace {

// ---- chi2 -------------------------------------------------------------

namespace chi2_def {

constexpr const char *kDims[] = {"nvary", "nfix", "nom", "nal", "nds"};
constexpr Extent dim(const char *name) { return {index_of(kDims, name), 0}; }

constexpr ArgDef kSteps[] = {
    input_arg("sqmc", 5, dim("nom"), fixed_extent(4)),
    input_arg("gweigh", 1, dim("nvary")),
    input_arg("gwfix", 3, dim("nfix")),
    input_arg("expand", 9, dim("nds")),
    input_arg("ifunr", 6, dim("nal"), dim("nom")),
    input_arg("expand_sig", 10, dim("nds")),
    input_arg("vary", 2, dim("nvary")),
    input_arg("fixed", 4, dim("nfix")),
    input_arg("ifuni", 7, dim("nal"), dim("nom")),
    input_arg("ders", 8, dim("nal"), dim("nds")),
};
constexpr const char *kResults[] = {"chi", "nrm", "chi4"};

constexpr int sqmc = step_of(kSteps, "sqmc"), gweigh = step_of(kSteps, "gweigh"),
              gwfix = step_of(kSteps, "gwfix"), expand = step_of(kSteps, "expand"),
              ifunr = step_of(kSteps, "ifunr"), expand_sig = step_of(kSteps, "expand_sig"),
              vary = step_of(kSteps, "vary"), fixed = step_of(kSteps, "fixed"),
              ifuni = step_of(kSteps, "ifuni"), ders = step_of(kSteps, "ders");
constexpr int nvary = dim("nvary").var, nfix = dim("nfix").var, nom = dim("nom").var,
              nal = dim("nal").var, nds = dim("nds").var;

// The kernel reads the basis table at every index; an index outside it is
// refused here so that the kernel itself can stay free of checks. The
// indices are copied as they are checked, and the kernel reads the copy.
bool copy_basis_indices(CallFrame &frame, int step, int count, double *copy) {
    const ArgDef &arg = kSteps[step];
    const double *index = frame.data(step);
    const int rows = frame.dims[nal];
    for (int l = 0; l < frame.dims[count]; ++l) {
        const double value = index[l];
        copy[l] = value;
        if (value >= 1.0 && value < rows + 1.0) continue;
        char *text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!text) return false;
        PyErr_Format(PyExc_IndexError,
                     "fitkern.chi2() %s argument `%s': %s[%d] = %s is outside the basis "
                     "index range 1..%d",
                     ordinal(arg.position), arg.name, arg.name, l, text, rows);
        PyMem_Free(text);
        return false;
    }
    frame.copies[step] = copy;
    return true;
}

bool prepare(CallFrame &frame) {
    const int varied = frame.dims[nvary];
    double *copy = frame.copy_storage.reserve(std::size_t(varied) + std::size_t(frame.dims[nfix]));
    return copy && copy_basis_indices(frame, vary, nvary, copy) &&
           copy_basis_indices(frame, fixed, nfix, copy + varied);
}

struct Call {
    template <typename Kernel>
    static void run(Kernel &kernel, CallFrame &f) {
        double *r = f.results;
        call_kernel(kernel, &r[0], &r[1], &r[2], f.data(gweigh), f.data(vary), f.data(gwfix),
                    f.data(fixed), f.data(sqmc), f.data(ifunr), f.data(ifuni), f.data(ders),
                    f.data(expand), f.data(expand_sig), f.dim(nvary), f.dim(nfix), f.dim(nal),
                    f.dim(nom), f.dim(nds));
    }
};

constexpr RoutineDef kRoutine =
    RoutineDef::make<::chi2_, Call>("chi2", kSteps, kDims, names(kResults), prepare);

}  // namespace chi2_def

// ---- matsum -----------------------------------------------------------

namespace matsum_def {

constexpr const char *kDims[] = {"nom", "nx"};
constexpr Extent dim(const char *name) { return {index_of(kDims, name), 0}; }

constexpr ArgDef kSteps[] = {
    scalar_arg("en", 1),
    input_arg("iom", 2, dim("nom")),
    input_arg("x0", 3, dim("nx")),
    hidden_arg("gr", NPY_DOUBLE, dim("nom")),
    hidden_arg("gi", NPY_DOUBLE, dim("nom")),
    input_arg("dh", 4, dim("nx")),
    input_arg("wb", 5, dim("nx")),
};

constexpr int en = step_of(kSteps, "en"), iom = step_of(kSteps, "iom"), x0 = step_of(kSteps, "x0"),
              gr = step_of(kSteps, "gr"), gi = step_of(kSteps, "gi"), dh = step_of(kSteps, "dh"),
              wb = step_of(kSteps, "wb");
constexpr int nom = dim("nom").var, nx = dim("nx").var;

struct Call {
    template <typename Kernel>
    static void run(Kernel &kernel, CallFrame &f) {
        call_kernel(kernel, f.out(gr), f.out(gi), f.scalar(en), f.data(iom), f.data(x0), f.data(dh),
                    f.data(wb), f.dim(nom), f.dim(nx));
    }
};

constexpr RoutineDef kRoutine =
    RoutineDef::make<::matsum_, Call>("matsum", kSteps, kDims, {}, nullptr);

}  // namespace matsum_def

// ---- kramskron --------------------------------------------------------

namespace kramskron_def {

constexpr const char *kDims[] = {"nom", "nx"};
constexpr Extent dim(const char *name) { return {index_of(kDims, name), 0}; }

constexpr ArgDef kSteps[] = {
    scalar_arg("en", 6),
    input_arg("x0", 4, dim("nx")),
    input_arg("om", 1, dim("nom")),
    hidden_arg("frc", NPY_CDOUBLE, dim("nom")),
    input_arg("dhx", 5, dim("nx")),
    input_arg("f0", 2, dim("nom")),
    input_arg("wb", 3, dim("nx")),
};

constexpr int en = step_of(kSteps, "en"), x0 = step_of(kSteps, "x0"), om = step_of(kSteps, "om"),
              frc = step_of(kSteps, "frc"), dhx = step_of(kSteps, "dhx"),
              f0 = step_of(kSteps, "f0"), wb = step_of(kSteps, "wb");
constexpr int nom = dim("nom").var, nx = dim("nx").var;

// The logarithmic term reads the first and last grid points.
bool prepare(CallFrame &frame) {
    if (frame.dims[nx] >= 1) return true;
    PyErr_SetString(frame.error,
                    "fitkern.kramskron: the grid `x0' is empty; the transform needs at least "
                    "one grid point");
    return false;
}

struct Call {
    template <typename Kernel>
    static void run(Kernel &kernel, CallFrame &f) {
        call_kernel(kernel, f.out(frc), f.data(om), f.data(f0), f.data(wb), f.data(x0), f.data(dhx),
                    f.scalar(en), f.dim(nom), f.dim(nx));
    }
};

constexpr RoutineDef kRoutine =
    RoutineDef::make<::kramskron_, Call>("kramskron", kSteps, kDims, {}, prepare);

}  // namespace kramskron_def

// A row of the routine table: the routine's name, its own kernel, its
// wrapper (call_routine) and the description that its documentation text is
// made from.
template <const RoutineDef &Routine>
RoutineRow row() {
    return {Routine.name, Routine.kernel_address(), call_routine<Routine>, &Routine};
}

}  // namespace

const RoutineRow kRoutineTable[] = {
    row<chi2_def::kRoutine>(),
    row<matsum_def::kRoutine>(),
    row<kramskron_def::kRoutine>(),
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace fitkern
