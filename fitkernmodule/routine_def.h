// How a routine is described as data: its arguments in conversion order
// with their extents, its dimension variables and results, its checks and
// the call of its kernel. routines.cpp is written in these terms; a routine's
// argument table is the one source of its conversion order, keyword list,
// parser format and documentation lines.
#ifndef FITKERNMODULE_ROUTINE_DEF_H
#define FITKERNMODULE_ROUTINE_DEF_H

#include "numpy_api.h"

#include <cstddef>
#include <type_traits>

namespace fitkern {

// Bounds of the engine's fixed storage; every routine is checked against
// them where it is defined (see RoutineDef::make).
constexpr int kMaxParams = 10;  // the argument parser is handed this many slots
constexpr int kMaxSteps = 10;
constexpr int kMaxDims = 8;
constexpr int kMaxResults = 4;
constexpr int kMaxRank = 2;

constexpr bool same_text(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// The index of `name` in `names`; naming anything else does not compile
// where the index is needed as a constant.
template <std::size_t N>
constexpr int index_of(const char *const (&names)[N], const char *name) {
    for (std::size_t k = 0; k < N; ++k)
        if (same_text(names[k], name)) return static_cast<int>(k);
    throw "no such name";
}

// One axis of an array argument: a dimension variable of the routine (its
// index in the routine's list), bound by the first array that carries it
// and checked against every later one, or a constant.
struct Extent {
    int var;
    npy_intp constant;
};
constexpr int kConstant = -1;
constexpr Extent fixed_extent(npy_intp n) { return {kConstant, n}; }

enum class ArgKind { Scalar, Input, Hidden };

// One conversion step. `position` is the argument's place in the Python
// signature (from 1), 0 for a hidden output.
struct ArgDef {
    const char *name;
    int position;
    ArgKind kind;
    int type_num;
    int rank;
    Extent extents[kMaxRank];
};

constexpr ArgDef scalar_arg(const char *name, int position) {
    return {name, position, ArgKind::Scalar, NPY_DOUBLE, 0, {}};
}
constexpr ArgDef input_arg(const char *name, int position, Extent e0) {
    return {name, position, ArgKind::Input, NPY_DOUBLE, 1, {e0, {}}};
}
constexpr ArgDef input_arg(const char *name, int position, Extent e0, Extent e1) {
    return {name, position, ArgKind::Input, NPY_DOUBLE, 2, {e0, e1}};
}
constexpr ArgDef hidden_arg(const char *name, int type_num, Extent e0) {
    return {name, 0, ArgKind::Hidden, type_num, 1, {e0, {}}};
}

// Whether an array among the first `count` steps carries dimension
// variable `var`: the one rule for which array binds a variable.
constexpr bool carried_by(const ArgDef *steps, int count, int var) {
    for (int s = 0; s < count; ++s)
        for (int k = 0; k < steps[s].rank; ++k)
            if (steps[s].extents[k].var == var) return true;
    return false;
}

struct CallFrame;

// Calls a routine's kernel with arguments of exactly its parameter types
// (outputs double *, inputs const double *, extents const int *), so that a
// routine whose call is written for another kernel does not compile, where
// a plain call would pass a double * for a const double *.
template <typename... Params, typename... Args>
void call_kernel(void (&kernel)(Params...), Args... args) noexcept {
    static_assert(std::is_same<void(Params...), void(Args...)>::value,
                  "the arguments must have exactly the types of the kernel's parameters");
    kernel(args...);
}

// The parser's format: one required object per argument, then the name
// that its messages give the routine ("OOOOO|:fitkern.matsum").
struct ParserFormat {
    char text[kMaxParams + 40] = {};
};

// A list of names given to RoutineDef::make: none, or a whole array.
struct NameList {
    const char *const *names = nullptr;
    int count = 0;
};
template <std::size_t N>
constexpr NameList names(const char *const (&list)[N]) {
    return {list, int(N)};
}

struct RoutineDef {
    const char *name;     // Python name, without the module
    const ArgDef *steps;  // conversion order
    int nsteps;
    int nparams;                 // Python arguments
    const char *const *dims;     // names of the dimension variables
    const char *const *results;  // names of the float results, if any
    int nresults;
    // Python order, null-terminated: the parser's keyword list.
    const char *keywords[kMaxParams + 1];
    ParserFormat format;
    // Optional test of the converted arguments before the kernel runs,
    // which may also hand the kernel private copies (CallFrame::copies);
    // sets an exception and gives false to refuse the call.
    bool (*prepare)(CallFrame &frame);
    // Calls the routine's kernel with the frame's data.
    void (*run)(CallFrame &frame);
    // The entry address of that kernel, for _cpointer.
    void *(*kernel_address)() noexcept;

    // A routine of kernel Kernel from its tables, checked against the
    // engine's bounds where it is defined: a routine that does not fit does
    // not compile. Call::run(kernel, frame) calls the kernel it is handed;
    // it is handed Kernel, the kernel whose address _cpointer gives, so the
    // two cannot be different kernels.
    template <auto &Kernel, typename Call, std::size_t NSteps, std::size_t NDims>
    static constexpr RoutineDef make(const char *name, const ArgDef (&steps)[NSteps],
                                     const char *const (&dims)[NDims], NameList results,
                                     bool (*prepare)(CallFrame &)) {
        static_assert(NSteps <= kMaxSteps, "more conversion steps than the call frame holds");
        static_assert(NDims <= kMaxDims, "more dimension variables than the call frame holds");
        if (results.count > kMaxResults) throw "more float results than the call frame holds";
        RoutineDef r{name,
                     steps,
                     int(NSteps),
                     0,
                     dims,
                     results.names,
                     results.count,
                     {},
                     {},
                     prepare,
                     run_kernel<Kernel, Call>,
                     address_of<Kernel>};
        for (const ArgDef &arg : steps) {
            for (int k = 0; k < arg.rank; ++k)
                if (arg.extents[k].var >= int(NDims)) throw "an extent of no dimension variable";
            if (arg.position == 0) continue;
            if (arg.position > kMaxParams) throw "more arguments than the parser is handed";
            if (r.keywords[arg.position - 1]) throw "two arguments at one position";
            r.keywords[arg.position - 1] = arg.name;
            ++r.nparams;
        }
        for (int k = 0; k < r.nparams; ++k)
            if (!r.keywords[k]) throw "a position that no argument takes";
        for (int var = 0; var < int(NDims); ++var)
            if (!carried_by(steps, int(NSteps), var))
                throw "a dimension variable that no array binds";
        r.format = parser_format(r.nparams, name);
        return r;
    }

private:
    template <auto &Kernel, typename Call>
    static void run_kernel(CallFrame &frame) {
        Call::run(Kernel, frame);
    }

    template <auto &Kernel>
    static void *address_of() noexcept {
        return reinterpret_cast<void *>(&Kernel);
    }

    static constexpr ParserFormat parser_format(int nparams, const char *name) {
        ParserFormat f;
        std::size_t n = 0;
        auto put = [&](const char *text) {
            for (; *text; ++text) {
                if (n + 1 >= sizeof(f.text)) throw "routine name too long for the format";
                f.text[n++] = *text;
            }
        };
        for (int k = 0; k < nparams; ++k) put("O");
        put("|:fitkern.");
        put(name);
        return f;
    }
};

// The conversion step of the argument called `name`; naming no argument of
// the routine does not compile where the step is needed as a constant.
template <std::size_t N>
constexpr int step_of(const ArgDef (&steps)[N], const char *name) {
    for (std::size_t k = 0; k < N; ++k)
        if (same_text(steps[k].name, name)) return static_cast<int>(k);
    throw "no argument of that name";
}

// "1st", "2nd", ... for a position in a signature (1 to kMaxParams).
const char *ordinal(int position);

// The message for a failed conversion of `arg` in routine `routine`.
void conversion_message(char *out, std::size_t size, const char *routine, const ArgDef &arg);

}  // namespace fitkern

#endif
