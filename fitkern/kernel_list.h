// Every kernel, the one list of them. Each kernel's declarations in every
// target's namespace, its table of targets and its exported entry point
// (entry_points.cpp), its key in the table of CPU families and its source
// file in CMakeLists.txt are made from these rows.
//
// One row a kernel: X(name, number of parameters). The exported entry point
// is name_ (declared in fitkern.h), its implementations fitkern::<target>::
// name, defined in fitkern/name.cpp; the count spells out the entry point's
// parameter list, and a wrong one does not compile.
#ifndef FITKERN_KERNEL_LIST_H
#define FITKERN_KERNEL_LIST_H

#include <cstddef>

// clang-format off: one row a line, as CMakeLists.txt reads them
#define FITKERN_KERNELS(X) \
    X(chi2, 18)            \
    X(matsum, 9)           \
    X(kramskron, 9)
// clang-format on

namespace fitkern {

#define FITKERN_KERNEL_ENUMERATOR(name, arity) name,
enum class Kernel { FITKERN_KERNELS(FITKERN_KERNEL_ENUMERATOR) };
#undef FITKERN_KERNEL_ENUMERATOR

#define FITKERN_KERNEL_NAME(name, arity) #name,
inline constexpr const char *kKernelNames[] = {FITKERN_KERNELS(FITKERN_KERNEL_NAME)};
#undef FITKERN_KERNEL_NAME

inline constexpr std::size_t kKernelCount = sizeof(kKernelNames) / sizeof(kKernelNames[0]);

constexpr std::size_t index_of(Kernel kernel) { return static_cast<std::size_t>(kernel); }
constexpr const char *kernel_name(Kernel kernel) { return kKernelNames[index_of(kernel)]; }

}  // namespace fitkern

#endif
