// Every kernel's table of targets and its exported entry point, made from
// the lists of kernels and targets (kernel_list.h, target_list.h). Compiled
// once, with the baseline flags.
#include "targets.h"

#include <atomic>
#include <cstddef>
#include <tuple>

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

// The type of an entry point's parameter I.
template <typename Fn>
struct Signature;
template <typename... Args>
struct Signature<void(Args...)> {
    template <std::size_t I>
    using Parameter = std::tuple_element_t<I, std::tuple<Args...>>;
};

template <typename Fn, std::size_t I>
using Parameter = typename Signature<Fn>::template Parameter<I>;

}  // namespace fitkern

// An entry point's parameter list spelled from its type, a0, a1, ..., and
// its arguments (kernels take up to 20 parameters).

#define FITKERN_SEQUENCE_1(M, x) M(0, x)
#define FITKERN_SEQUENCE_2(M, x) FITKERN_SEQUENCE_1(M, x), M(1, x)
#define FITKERN_SEQUENCE_3(M, x) FITKERN_SEQUENCE_2(M, x), M(2, x)
#define FITKERN_SEQUENCE_4(M, x) FITKERN_SEQUENCE_3(M, x), M(3, x)
#define FITKERN_SEQUENCE_5(M, x) FITKERN_SEQUENCE_4(M, x), M(4, x)
#define FITKERN_SEQUENCE_6(M, x) FITKERN_SEQUENCE_5(M, x), M(5, x)
#define FITKERN_SEQUENCE_7(M, x) FITKERN_SEQUENCE_6(M, x), M(6, x)
#define FITKERN_SEQUENCE_8(M, x) FITKERN_SEQUENCE_7(M, x), M(7, x)
#define FITKERN_SEQUENCE_9(M, x) FITKERN_SEQUENCE_8(M, x), M(8, x)
#define FITKERN_SEQUENCE_10(M, x) FITKERN_SEQUENCE_9(M, x), M(9, x)
#define FITKERN_SEQUENCE_11(M, x) FITKERN_SEQUENCE_10(M, x), M(10, x)
#define FITKERN_SEQUENCE_12(M, x) FITKERN_SEQUENCE_11(M, x), M(11, x)
#define FITKERN_SEQUENCE_13(M, x) FITKERN_SEQUENCE_12(M, x), M(12, x)
#define FITKERN_SEQUENCE_14(M, x) FITKERN_SEQUENCE_13(M, x), M(13, x)
#define FITKERN_SEQUENCE_15(M, x) FITKERN_SEQUENCE_14(M, x), M(14, x)
#define FITKERN_SEQUENCE_16(M, x) FITKERN_SEQUENCE_15(M, x), M(15, x)
#define FITKERN_SEQUENCE_17(M, x) FITKERN_SEQUENCE_16(M, x), M(16, x)
#define FITKERN_SEQUENCE_18(M, x) FITKERN_SEQUENCE_17(M, x), M(17, x)
#define FITKERN_SEQUENCE_19(M, x) FITKERN_SEQUENCE_18(M, x), M(18, x)
#define FITKERN_SEQUENCE_20(M, x) FITKERN_SEQUENCE_19(M, x), M(19, x)

#define FITKERN_PARAMETER(i, name) fitkern::Parameter<decltype(::name##_), i> a##i
#define FITKERN_ARGUMENT(i, name) a##i

// Each entry point takes its kernel's target on its first call: its pointer
// names a resolver until then, which stores the choice and calls it; after
// that the entry point is one load and a jump. (A static local, tested on
// every call, made GCC copy the stack arguments twice.) Threads whose first
// calls meet may each resolve; they store the same pointer, and the targets
// need nothing else published, so relaxed order suffices.
#define FITKERN_DEFINE_ENTRY_POINT(name, arity)                                  \
    namespace fitkern {                                                          \
    namespace {                                                                  \
    void name##_resolve(FITKERN_SEQUENCE_##arity(FITKERN_PARAMETER, name));      \
    std::atomic<decltype(::name##_) *> name##_impl{name##_resolve};              \
    void name##_resolve(FITKERN_SEQUENCE_##arity(FITKERN_PARAMETER, name)) {     \
        decltype(::name##_) *const impl = choose(k_##name).fn;                   \
        name##_impl.store(impl, std::memory_order_relaxed);                      \
        impl(FITKERN_SEQUENCE_##arity(FITKERN_ARGUMENT, name));                  \
    }                                                                            \
    }                                                                            \
    }                                                                            \
    extern "C" void name##_(FITKERN_SEQUENCE_##arity(FITKERN_PARAMETER, name)) { \
        fitkern::name##_impl.load(std::memory_order_relaxed)(                    \
            FITKERN_SEQUENCE_##arity(FITKERN_ARGUMENT, name));                   \
    }
FITKERN_KERNELS(FITKERN_DEFINE_ENTRY_POINT)
