// Every kernel's table of targets and its exported entry point, made from
// the lists of kernels and targets (kernel_list.h, target_list.h). Compiled
// once, with the baseline flags.
#include "parameters.h"
#include "targets.h"

#include <atomic>
#include <cstddef>

namespace fitkern {
namespace {

// The implementations of every kernel for one target.
#define FITKERN_KERNEL_POINTER(name, arity) decltype(::name##_) *name;
struct TargetKernels {
    Isa isa;
    FITKERN_KERNELS(FITKERN_KERNEL_POINTER)
};
#undef FITKERN_KERNEL_POINTER

}  // namespace

// Defined in each target's namespace, where each kernel's name is its
// implementation for that target.
#define FITKERN_KERNEL_ADDRESS(name, arity) &name,
#define FITKERN_DEFINE_TARGET_KERNELS(target, ...)                                             \
    namespace target {                                                                         \
    constexpr TargetKernels kKernels = {Isa::target, FITKERN_KERNELS(FITKERN_KERNEL_ADDRESS)}; \
    }
FITKERN_BUILT_TARGETS(FITKERN_DEFINE_TARGET_KERNELS)
#undef FITKERN_DEFINE_TARGET_KERNELS
#undef FITKERN_KERNEL_ADDRESS

namespace {

#define FITKERN_TARGET_KERNELS(target, ...) target::kKernels,
constexpr TargetKernels kTargets[] = {FITKERN_BUILT_TARGETS(FITKERN_TARGET_KERNELS)};
#undef FITKERN_TARGET_KERNELS

// One kernel's column of kTargets.
template <typename Fn>
constexpr KernelTable<Fn> table_of(Kernel kernel, Fn *TargetKernels::*column) {
    KernelTable<Fn> table{kernel, {}};
    for (std::size_t k = 0; k < kTargetCount; ++k)
        table.impl[k] = {kTargets[k].isa, kTargets[k].*column};
    return table;
}

#define FITKERN_DEFINE_TABLE(name, arity) \
    constexpr auto k_##name = table_of(Kernel::name, &TargetKernels::name);
FITKERN_KERNELS(FITKERN_DEFINE_TABLE)
#undef FITKERN_DEFINE_TABLE

}  // namespace

#define FITKERN_DEFINE_TABLE_ACCESS(name, arity) \
    const KernelTable<decltype(::name##_)> &name##_targets() noexcept { return k_##name; }
FITKERN_KERNELS(FITKERN_DEFINE_TABLE_ACCESS)
#undef FITKERN_DEFINE_TABLE_ACCESS

}  // namespace fitkern

// Each entry point takes its kernel's target on its first call: its pointer
// names a resolver until then, which stores the choice and calls it; after
// that the entry point is one load and a jump. (A static local, tested on
// every call, made GCC copy the stack arguments twice.) Threads whose first
// calls meet may each resolve; they store the same pointer, and the targets
// need nothing else published, so relaxed order suffices.
#define FITKERN_DEFINE_ENTRY_POINT(name, arity)                                                   \
    namespace fitkern {                                                                           \
    namespace {                                                                                   \
    void name##_resolve(FITKERN_PARAMETER_LIST(name, arity));                                     \
    std::atomic<decltype(::name##_) *> name##_impl{name##_resolve};                               \
    void name##_resolve(FITKERN_PARAMETER_LIST(name, arity)) {                                    \
        decltype(::name##_) *const impl = choose(k_##name).fn;                                    \
        name##_impl.store(impl, std::memory_order_relaxed);                                       \
        impl(FITKERN_ARGUMENT_LIST(name, arity));                                                 \
    }                                                                                             \
    }                                                                                             \
    }                                                                                             \
    extern "C" void name##_(FITKERN_PARAMETER_LIST(name, arity)) {                                \
        fitkern::name##_impl.load(std::memory_order_relaxed)(FITKERN_ARGUMENT_LIST(name, arity)); \
    }
FITKERN_KERNELS(FITKERN_DEFINE_ENTRY_POINT)
