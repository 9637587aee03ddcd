// The kernels' tables of targets, defined beside their exported entry points
// (fitkern/entry_points.cpp), as the C++ tests and the benchmark probe reach
// them: chi2_targets(), matsum_targets(), kramskron_targets(); and for the
// tests, each kernel's table and entry point by its Kernel, and every kernel
// of the list in turn.
#ifndef FITKERN_TESTS_KERNEL_TABLES_H
#define FITKERN_TESTS_KERNEL_TABLES_H

#include "../../fitkern/fitkern.h"
#include "../../fitkern/targets.h"

#include <type_traits>

namespace fitkern_test {

template <fitkern::Kernel K>
using KernelIs = std::integral_constant<fitkern::Kernel, K>;

// False, for the static_assert of a per-kernel template that a kernel lacks.
template <fitkern::Kernel>
inline constexpr bool kNotGivenFor = false;

// KernelEntry<K>::Fn, ::targets() and ::entry: the type, table of targets
// and exported entry point of kernel K.
template <fitkern::Kernel K>
struct KernelEntry;

#define FITKERN_TEST_KERNEL_ENTRY(name, arity)                                                 \
    template <>                                                                                \
    struct KernelEntry<fitkern::Kernel::name> {                                                \
        using Fn = decltype(::name##_);                                                        \
        static const fitkern::KernelTable<Fn> &targets() { return fitkern::name##_targets(); } \
        static constexpr Fn *entry = &::name##_;                                               \
    };
FITKERN_KERNELS(FITKERN_TEST_KERNEL_ENTRY)
#undef FITKERN_TEST_KERNEL_ENTRY

// Every kernel of the list, in its order, each a KernelIs<kernel> to f.
template <typename F>
void each_kernel(F &&f) {
#define FITKERN_TEST_EACH_KERNEL(name, arity) f(KernelIs<fitkern::Kernel::name>{});
    FITKERN_KERNELS(FITKERN_TEST_EACH_KERNEL)
#undef FITKERN_TEST_EACH_KERNEL
}

}  // namespace fitkern_test

#endif
