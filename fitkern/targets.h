// Instruction-set targets, the per-kernel tables of their implementations and
// the choice among them. Not part of the public header: the kernel sources,
// the C++ tests and the benchmark probe include it.
//
// A kernel's implementations have the type of its exported entry point
// (decltype(::matsum_)): its signature is stated once, in fitkern.h, and the
// compiler holds the parameter lists of the entry point's and of each
// implementation's definition to it. The tables and entry points are made
// in entry_points.cpp, from the lists in target_list.h and kernel_list.h.
#ifndef FITKERN_TARGETS_H
#define FITKERN_TARGETS_H

#include "cpu.h"
#include "fitkern.h"
#include "kernel_list.h"
#include "target_list.h"

#include <cstddef>
#include <type_traits>

namespace fitkern {

// Every target there is. The namespace that a kernel unit is compiled into
// carries the same name.
#define FITKERN_TARGET_ENUMERATOR(name, ...) name,
enum class Isa { FITKERN_ALL_TARGETS(FITKERN_TARGET_ENUMERATOR) };
#undef FITKERN_TARGET_ENUMERATOR

// The targets this build compiles, narrowest vectors first.
#define FITKERN_TARGET_VALUE(name, ...) Isa::name,
inline constexpr Isa kBuiltTargets[] = {FITKERN_BUILT_TARGETS(FITKERN_TARGET_VALUE)};
#undef FITKERN_TARGET_VALUE
inline constexpr std::size_t kTargetCount = sizeof(kBuiltTargets) / sizeof(kBuiltTargets[0]);

constexpr bool is_built(Isa isa) {
    for (Isa t : kBuiltTargets)
        if (t == isa) return true;
    return false;
}

// A kernel unit's own target must be among them, so that the tables cover it.
#if defined(FITKERN_TARGET_NS)
static_assert(is_built(Isa::FITKERN_TARGET_NS), "this unit's target is not a built target");
#endif

#define FITKERN_TARGET_NAME(name, ...) #name,
inline constexpr const char *kTargetNames[] = {FITKERN_ALL_TARGETS(FITKERN_TARGET_NAME)};
#undef FITKERN_TARGET_NAME

constexpr const char *isa_name(Isa isa) { return kTargetNames[static_cast<std::size_t>(isa)]; }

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
    Kernel kernel;
    Impl<Fn> impl[kTargetCount];
};

// The CPU features (cpu::Feature bits) that a target's unit needs, as its
// flags for this compiler enable them.
#if defined(FITKERN_MSVC)
#define FITKERN_TARGET_NEEDS(name, gnu_flags, gnu_needs, msvc_flags, msvc_needs) msvc_needs,
#else
#define FITKERN_TARGET_NEEDS(name, gnu_flags, gnu_needs, msvc_flags, msvc_needs) gnu_needs,
#endif
inline constexpr unsigned kTargetNeeds[] = {FITKERN_ALL_TARGETS(FITKERN_TARGET_NEEDS)};
#undef FITKERN_TARGET_NEEDS

// Whether a CPU with `features` runs a target's unit.
constexpr bool features_run(unsigned features, Isa isa) {
    const unsigned needs = kTargetNeeds[static_cast<std::size_t>(isa)];
    return (features & needs) == needs;
}

// Whether this CPU, and the system's saving of its registers, runs a target.
bool cpu_runs(Isa isa) noexcept;

// Of `count` targets listed narrowest first, the index of the one a kernel
// takes on this CPU: the one its CPU family prefers for that kernel where
// the CPU runs it, else the widest it runs (fitkern/families.h).
std::size_t preferred_target(Kernel kernel, const Isa *targets, std::size_t count) noexcept;

// The entry of a kernel's table that its exported entry point calls on this
// CPU. Depends on the CPU alone; each entry point calls it on its first call.
template <typename Fn>
const Impl<Fn> &choose(const KernelTable<Fn> &table) noexcept {
    Isa targets[kTargetCount];
    for (std::size_t k = 0; k < kTargetCount; ++k) targets[k] = table.impl[k].isa;
    return table.impl[preferred_target(table.kernel, targets, kTargetCount)];
}

// Every kernel, declared in the namespace of every target with the type of
// its exported entry point; each kernel unit defines those of its own target.
#define FITKERN_DECLARE_KERNEL(name, arity) decltype(::name##_) name;
#define FITKERN_DECLARE_KERNELS_OF(target, ...) \
    namespace target {                          \
    FITKERN_KERNELS(FITKERN_DECLARE_KERNEL)     \
    }
FITKERN_ALL_TARGETS(FITKERN_DECLARE_KERNELS_OF)
#undef FITKERN_DECLARE_KERNELS_OF
#undef FITKERN_DECLARE_KERNEL

// Each kernel's table, as entry_points.cpp defines it: chi2_targets() and
// so on, for the C++ tests and the benchmark probe.
#define FITKERN_DECLARE_TABLE(name, arity) \
    const KernelTable<decltype(::name##_)> &name##_targets() noexcept;
FITKERN_KERNELS(FITKERN_DECLARE_TABLE)
#undef FITKERN_DECLARE_TABLE

}  // namespace fitkern

// Placed after a kernel's definition in its unit: the definition must have
// exactly the type of the exported entry point. (One that differs in its
// parameters is an overload of the declared kernel, and decltype of the
// overloaded name does not compile either.)
#define FITKERN_CHECK_KERNEL_TYPE(name)                                     \
    static_assert(std::is_same<decltype(name), decltype(::name##_)>::value, \
                  #name " must have the type of the exported entry point " #name "_")

#endif
