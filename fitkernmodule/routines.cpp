// The three routines as data: argument lists in conversion order, the kernel
// call, the result, and the routine table with its documentation texts.
#include "routine.h"
#include "routine_table.h"

#include "../fitkern/fitkern.h"
#include "conversion.h"
#include "routine_object.h"

#include <string>

namespace fitkern {
namespace {

template <const RoutineDef &Routine>
PyObject *wrapper(PyObject *self, PyObject *args, PyObject *kwds, void *kernel) {
    return call_routine(Routine, routine_error(self), args, kwds, kernel);
}

template <typename Kernel>
Kernel *kernel_as(void *address) {
    return reinterpret_cast<Kernel *>(address);
}

// ---- chi2 -------------------------------------------------------------

enum Chi2Step { kSqmc, kGweigh, kGwfix, kExpand, kIfunr, kExpandSig, kVary, kFixed, kIfuni, kDers };

constexpr ArgDef kChi2Steps[] = {
    input_arg("sqmc", 5, dim(kNom), fixed_extent(4)),
    input_arg("gweigh", 1, dim(kNvary)),
    input_arg("gwfix", 3, dim(kNfix)),
    input_arg("expand", 9, dim(kNds)),
    input_arg("ifunr", 6, dim(kNal), dim(kNom)),
    input_arg("expand_sig", 10, dim(kNds)),
    input_arg("vary", 2, dim(kNvary)),
    input_arg("fixed", 4, dim(kNfix)),
    input_arg("ifuni", 7, dim(kNal), dim(kNom)),
    input_arg("ders", 8, dim(kNal), dim(kNds)),
};

const char *const kChi2Keywords[] = {"gweigh", "vary",  "gwfix", "fixed",  "sqmc",      "ifunr",
                                     "ifuni",  "ders",  "expand", "expand_sig", nullptr};

// The kernel reads the basis table at every index; an index outside it is
// refused here so that the kernel itself can stay free of checks. The
// indices are copied as they are checked, and the kernel reads the copy.
bool copy_basis_indices(CallFrame &frame, int step, DimVar count, double *copy) {
    const ArgDef &arg = kChi2Steps[step];
    const double *index = frame.data(step);
    const int nal = frame.dims[kNal];
    for (int l = 0; l < frame.dims[count]; ++l) {
        const double value = index[l];
        copy[l] = value;
        if (value >= 1.0 && value < nal + 1.0) continue;
        char *text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!text) return false;
        PyErr_Format(PyExc_IndexError,
                     "fitkern.chi2() %s argument `%s': %s[%d] = %s is outside the basis "
                     "index range 1..%d",
                     ordinal(arg.position), arg.name, arg.name, l, text, nal);
        PyMem_Free(text);
        return false;
    }
    frame.copies[step] = copy;
    return true;
}

bool chi2_prepare(CallFrame &frame) {
    const int nvary = frame.dims[kNvary];
    double *copy = frame.copy_storage.reserve(std::size_t(nvary) + std::size_t(frame.dims[kNfix]));
    return copy && copy_basis_indices(frame, kVary, kNvary, copy) &&
           copy_basis_indices(frame, kFixed, kNfix, copy + nvary);
}

void chi2_run(void *kernel, CallFrame &f) {
    double *r = f.results;
    kernel_as<decltype(chi2_)>(kernel)(
        &r[0], &r[1], &r[2], f.data(kGweigh), f.data(kVary), f.data(kGwfix), f.data(kFixed),
        f.data(kSqmc), f.data(kIfunr), f.data(kIfuni), f.data(kDers), f.data(kExpand),
        f.data(kExpandSig), f.dim(kNvary), f.dim(kNfix), f.dim(kNal), f.dim(kNom), f.dim(kNds));
}

// The results are built as the formats "ddd", "NN" and "N" would build them,
// without parsing a format on every call.
PyObject *chi2_result(CallFrame &f) {
    PyRef triple = PyRef::steal(PyTuple_New(3));
    if (!triple) return nullptr;
    for (Py_ssize_t k = 0; k < 3; ++k) {
        PyObject *value = PyFloat_FromDouble(f.results[k]);
        if (!value) return nullptr;
        PyTuple_SET_ITEM(triple.get(), k, value);
    }
    return triple.release();
}

constexpr RoutineDef kChi2 = {
    "chi2", "OOOOOOOOOO|:fitkern.chi2", kChi2Keywords, kChi2Steps, 10,
    chi2_prepare, chi2_run, chi2_result,
};

// ---- matsum -----------------------------------------------------------

enum MatsumStep { kMatsumEn, kIom, kMatsumX0, kGr, kGi, kDh, kMatsumWb };

constexpr ArgDef kMatsumSteps[] = {
    scalar_arg("en", 1),
    input_arg("iom", 2, dim(kNom)),
    input_arg("x0", 3, dim(kNx)),
    hidden_arg("gr", NPY_DOUBLE, dim(kNom)),
    hidden_arg("gi", NPY_DOUBLE, dim(kNom)),
    input_arg("dh", 4, dim(kNx)),
    input_arg("wb", 5, dim(kNx)),
};

const char *const kMatsumKeywords[] = {"en", "iom", "x0", "dh", "wb", nullptr};

void matsum_run(void *kernel, CallFrame &f) {
    kernel_as<decltype(matsum_)>(kernel)(f.data(kGr), f.data(kGi), f.scalar(kMatsumEn),
                                         f.data(kIom), f.data(kMatsumX0), f.data(kDh),
                                         f.data(kMatsumWb), f.dim(kNom), f.dim(kNx));
}

PyObject *matsum_result(CallFrame &f) {
    PyObject *pair = PyTuple_New(2);
    if (!pair) return nullptr;  // the frame still owns gr and gi, and releases them
    PyTuple_SET_ITEM(pair, 0, f.arrays[kGr].release());
    PyTuple_SET_ITEM(pair, 1, f.arrays[kGi].release());
    return pair;
}

constexpr RoutineDef kMatsum = {
    "matsum", "OOOOO|:fitkern.matsum", kMatsumKeywords, kMatsumSteps, 7,
    nullptr, matsum_run, matsum_result,
};

// ---- kramskron --------------------------------------------------------

enum KramskronStep { kKramskronEn, kKramskronX0, kOm, kFrc, kDhx, kF0, kKramskronWb };

constexpr ArgDef kKramskronSteps[] = {
    scalar_arg("en", 6),
    input_arg("x0", 4, dim(kNx)),
    input_arg("om", 1, dim(kNom)),
    hidden_arg("frc", NPY_CDOUBLE, dim(kNom)),
    input_arg("dhx", 5, dim(kNx)),
    input_arg("f0", 2, dim(kNom)),
    input_arg("wb", 3, dim(kNx)),
};

const char *const kKramskronKeywords[] = {"om", "f0", "wb", "x0", "dhx", "en", nullptr};

// The logarithmic term reads the first and last grid points.
bool kramskron_check(CallFrame &frame) {
    if (frame.dims[kNx] >= 1) return true;
    PyErr_SetString(frame.error,
                    "fitkern.kramskron: the grid `x0' is empty; the transform needs at least "
                    "one grid point");
    return false;
}

void kramskron_run(void *kernel, CallFrame &f) {
    kernel_as<decltype(kramskron_)>(kernel)(f.data(kFrc), f.data(kOm), f.data(kF0),
                                            f.data(kKramskronWb), f.data(kKramskronX0),
                                            f.data(kDhx), f.scalar(kKramskronEn), f.dim(kNom),
                                            f.dim(kNx));
}

PyObject *kramskron_result(CallFrame &f) { return f.arrays[kFrc].release(); }

constexpr RoutineDef kKramskron = {
    "kramskron", "OOOOOO|:fitkern.kramskron", kKramskronKeywords, kKramskronSteps, 7,
    kramskron_check, kramskron_run, kramskron_result,
};

}  // namespace

// ---- the routine table ------------------------------------------------

const RoutineRow kRoutineTable[] = {
    {"chi2", reinterpret_cast<void *>(&chi2_), wrapper<kChi2>,
     "chi,nrm,chi4 = chi2(gweigh,vary,gwfix,fixed,sqmc,ifunr,ifuni,ders,expand,expand_sig)",
     "Required arguments:\n"
     "  gweigh : input rank-1 array('d') with bounds (nvary)\n"
     "  vary : input rank-1 array('d') with bounds (nvary)\n"
     "  gwfix : input rank-1 array('d') with bounds (nfix)\n"
     "  fixed : input rank-1 array('d') with bounds (nfix)\n"
     "  sqmc : input rank-2 array('d') with bounds (nom,4)\n"
     "  ifunr : input rank-2 array('d') with bounds (nal,nom)\n"
     "  ifuni : input rank-2 array('d') with bounds (nal,nom)\n"
     "  ders : input rank-2 array('d') with bounds (nal,nds)\n"
     "  expand : input rank-1 array('d') with bounds (nds)\n"
     "  expand_sig : input rank-1 array('d') with bounds (nds)\n"
     "Return objects:\n"
     "  chi : float\n"
     "  nrm : float\n"
     "  chi4 : float"},
    {"matsum", reinterpret_cast<void *>(&matsum_), wrapper<kMatsum>,
     "gr,gi = matsum(en,iom,x0,dh,wb)",
     "Required arguments:\n"
     "  en : input float\n"
     "  iom : input rank-1 array('d') with bounds (nom)\n"
     "  x0 : input rank-1 array('d') with bounds (nx)\n"
     "  dh : input rank-1 array('d') with bounds (nx)\n"
     "  wb : input rank-1 array('d') with bounds (nx)\n"
     "Return objects:\n"
     "  gr : rank-1 array('d') with bounds (nom)\n"
     "  gi : rank-1 array('d') with bounds (nom)"},
    {"kramskron", reinterpret_cast<void *>(&kramskron_), wrapper<kKramskron>,
     "frc = kramskron(om,f0,wb,x0,dhx,en)",
     "Required arguments:\n"
     "  om : input rank-1 array('d') with bounds (nom)\n"
     "  f0 : input rank-1 array('d') with bounds (nom)\n"
     "  wb : input rank-1 array('d') with bounds (nx)\n"
     "  x0 : input rank-1 array('d') with bounds (nx)\n"
     "  dhx : input rank-1 array('d') with bounds (nx)\n"
     "  en : input float\n"
     "Return objects:\n"
     "  frc : rank-1 array('D') with bounds (nom)"},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject *routine_doc(const RoutineRow &row) noexcept {
    return PyUnicode_FromFormat("%s - Function signature:\n  %s\n%s\n", row.name, row.signature,
                                row.details);
}

PyObject *module_doc() noexcept {
    try {
        std::string text = "This module 'fitkern' is auto-generated with f2py (version:2_3473).\n"
                           "Functions:\n";
        for (const RoutineRow *row = kRoutineTable; row->name; ++row)
            text.append("  ").append(row->signature).append("\n");
        text.append(".");
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
}

}  // namespace fitkern
