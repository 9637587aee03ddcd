// Instruction-set targets, the per-kernel tables of their implementations and
// the choice among them. Not part of the public header: the kernel sources,
// the C++ tests and the benchmark probe include it.
//
// A kernel's implementations have the type of its exported entry point
// (decltype(::matsum_)): its signature is stated once, in fitkern.h, and the
// compiler holds the parameter lists of the entry point's and of each
// implementation's definition to it. Its table of targets lives in the
// kernel's own file beside the entry point, which takes one entry of it per
// process.
#ifndef FITKERN_TARGETS_H
#define FITKERN_TARGETS_H

#include <cstddef>
#include <type_traits>

namespace fitkern {

// Every target there is. The namespace that a kernel unit is compiled into
// carries the same name. avx512vl128 is two-double vectors in the AVX-512VL
// encoding, with its 32 registers and masked loads.
enum class Isa {
    scalar,
    neon,
    avx2,
    avx512,
    avx512vl128,
};

// The targets this build compiles, narrowest vectors first (the 128-bit
// AVX-512VL one before AVX2, whose CPUs it does not run on). The scalar one
// is always built; NEON only for AArch64, the others only for x86-64.
inline constexpr Isa kBuiltTargets[] = {
    Isa::scalar,
#if defined(FITKERN_HAVE_ARM_TARGETS)
    Isa::neon,
#endif
#if defined(FITKERN_HAVE_X86_TARGETS)
    Isa::avx512vl128,
    Isa::avx2,
    Isa::avx512,
#endif
};
inline constexpr std::size_t kTargetCount = sizeof(kBuiltTargets) / sizeof(kBuiltTargets[0]);

constexpr bool is_built(Isa isa) {
    for (Isa t : kBuiltTargets)
        if (t == isa) return true;
    return false;
}

// A kernel unit's own target must be among them, so that the tables, checked
// against this list, cover it.
#if defined(FITKERN_TARGET_NS)
static_assert(is_built(Isa::FITKERN_TARGET_NS), "this unit's target is missing from kBuiltTargets");
#endif

constexpr const char *isa_name(Isa isa) {
    switch (isa) {
    case Isa::scalar: return "scalar";
    case Isa::neon: return "neon";
    case Isa::avx2: return "avx2";
    case Isa::avx512: return "avx512";
    case Isa::avx512vl128: return "avx512vl128";
    }
    return "?";
}

// One kernel's implementation for one target; Fn is the type of the kernel's
// exported entry point.
template <typename Fn>
struct Impl {
    Isa isa;
    Fn *fn;
};

// A kernel's implementations: one for each built target, in the order of
// kBuiltTargets.
template <typename Fn>
struct KernelTable {
    const char *kernel;
    Impl<Fn> impl[kTargetCount];
};

// Whether a table has an entry for every built target, in order. A table
// with too few entries has empty ones at its end, whose target is the
// scalar one and so out of order. (The function addresses themselves are
// not compared with null: under the sanitizers that is no constant
// expression, and the address of a declared function is never null.)
template <typename Fn>
constexpr bool covers_built_targets(const KernelTable<Fn> &table) {
    for (std::size_t k = 0; k < kTargetCount; ++k)
        if (table.impl[k].isa != kBuiltTargets[k]) return false;
    return true;
}

// Whether this CPU, and the system's saving of its registers, runs a target.
bool cpu_runs(Isa isa) noexcept;

// Of `count` targets listed narrowest first, the index of the one a kernel
// takes on this CPU: the one its CPU family prefers for that kernel where
// the CPU runs it, else the widest it runs (fitkern/families.h).
std::size_t preferred_target(const char *kernel, const Isa *targets, std::size_t count) noexcept;

// The entry of a kernel's table that its exported entry point calls on this
// CPU. Depends on the CPU alone; the entry points call it once per process.
template <typename Fn>
const Impl<Fn> &choose(const KernelTable<Fn> &table) noexcept {
    Isa targets[kTargetCount];
    for (std::size_t k = 0; k < kTargetCount; ++k) targets[k] = table.impl[k].isa;
    return table.impl[preferred_target(table.kernel, targets, kTargetCount)];
}

}  // namespace fitkern

// Declares a kernel in the namespace of every built target, with the type of
// its exported entry point; each unit defines the one of its own target.
#if defined(FITKERN_HAVE_X86_TARGETS)
#define FITKERN_DECLARE_KERNEL(name, entry)         \
    namespace fitkern {                             \
    namespace scalar { decltype(entry) name; }      \
    namespace avx2 { decltype(entry) name; }        \
    namespace avx512 { decltype(entry) name; }      \
    namespace avx512vl128 { decltype(entry) name; } \
    }
#elif defined(FITKERN_HAVE_ARM_TARGETS)
#define FITKERN_DECLARE_KERNEL(name, entry)    \
    namespace fitkern {                        \
    namespace scalar { decltype(entry) name; } \
    namespace neon { decltype(entry) name; }   \
    }
#else
#define FITKERN_DECLARE_KERNEL(name, entry)    \
    namespace fitkern {                        \
    namespace scalar { decltype(entry) name; } \
    }
#endif

// Placed after a kernel's definition in its unit: the definition must have
// exactly the type of the exported entry point. (One that differs in its
// parameters is an overload of the declared kernel, and decltype of the
// overloaded name does not compile either.)
#define FITKERN_CHECK_KERNEL_TYPE(name, entry)                                     \
    static_assert(std::is_same<decltype(name), decltype(entry)>::value,            \
                  #name " must have the type of the exported entry point " #entry)

#endif
