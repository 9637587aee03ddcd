// Documentation texts of the module and of each routine, written out from
// the routines' argument tables.
#include "routine_def.h"
#include "routine_table.h"

#include <algorithm>
#include <string>
#include <vector>

namespace fitkern {
namespace {

char type_code(int type_num) { return type_num == NPY_CDOUBLE ? 'D' : 'd'; }

// "rank-2 array('d') with bounds (nom,4)"
std::string array_text(const RoutineDef &routine, const ArgDef &arg) {
    std::string text = "rank-" + std::to_string(arg.rank) + " array('" + type_code(arg.type_num) +
                       "') with bounds (";
    for (int k = 0; k < arg.rank; ++k) {
        const Extent &e = arg.extents[k];
        if (k > 0) text += ',';
        text += e.var == kConstant ? std::to_string(e.constant) : routine.dims[e.var];
    }
    return text + ")";
}

std::vector<const ArgDef *> in_signature_order(const RoutineDef &routine) {
    std::vector<const ArgDef *> args;
    for (int step = 0; step < routine.nsteps; ++step)
        if (routine.steps[step].position > 0) args.push_back(&routine.steps[step]);
    std::sort(args.begin(), args.end(),
              [](const ArgDef *a, const ArgDef *b) { return a->position < b->position; });
    return args;
}

std::vector<const ArgDef *> hidden_outputs(const RoutineDef &routine) {
    std::vector<const ArgDef *> outputs;
    for (int step = 0; step < routine.nsteps; ++step)
        if (routine.steps[step].kind == ArgKind::Hidden) outputs.push_back(&routine.steps[step]);
    return outputs;
}

// "gr,gi = matsum(en,iom,x0,dh,wb)": the results in the order the call
// returns them (float results, then hidden outputs).
std::string signature(const RoutineDef &routine) {
    std::string text;
    auto list = [&text](const char *name) {
        if (!text.empty() && text.back() != '(') text += ',';
        text += name;
    };
    for (int k = 0; k < routine.nresults; ++k) list(routine.results[k]);
    for (const ArgDef *out : hidden_outputs(routine)) list(out->name);
    text += std::string(" = ") + routine.name + "(";
    for (const ArgDef *arg : in_signature_order(routine)) list(arg->name);
    return text + ")";
}

std::string routine_text(const RoutineDef &routine) {
    std::string text = "Function signature:\n  " + signature(routine) + "\nRequired arguments:";
    for (const ArgDef *arg : in_signature_order(routine)) {
        text += std::string("\n  ") + arg->name + " : input ";
        text += arg->kind == ArgKind::Scalar ? "float" : array_text(routine, *arg);
    }
    text += "\nReturn objects:";
    for (int k = 0; k < routine.nresults; ++k)
        text += std::string("\n  ") + routine.results[k] + " : float";
    for (const ArgDef *out : hidden_outputs(routine))
        text += std::string("\n  ") + out->name + " : " + array_text(routine, *out);
    return text;
}

PyObject *as_str(const std::string &text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace

PyObject *routine_doc(const RoutineRow &row) noexcept {
    try {
        return as_str(std::string(row.name) + " - " + routine_text(*row.def) + "\n");
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
}

PyObject *module_doc() noexcept {
    try {
        std::string text =
            "This module 'fitkern' is auto-generated with f2py (version:2_3473).\n"
            "Functions:\n";
        for (const RoutineRow *row = kRoutineTable; row->name; ++row)
            text += "  " + signature(*row->def) + "\n";
        return as_str(text + ".");
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
}

}  // namespace fitkern
