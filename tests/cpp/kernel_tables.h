// The kernels' tables of targets, each defined beside its exported entry
// point, as the C++ tests and the benchmark probe reach them.
#ifndef FITKERN_TESTS_KERNEL_TABLES_H
#define FITKERN_TESTS_KERNEL_TABLES_H

#include "../../fitkern/fitkern.h"
#include "../../fitkern/targets.h"

namespace fitkern {

const KernelTable<decltype(::chi2_)> &chi2_targets() noexcept;
const KernelTable<decltype(::matsum_)> &matsum_targets() noexcept;
const KernelTable<decltype(::kramskron_)> &kramskron_targets() noexcept;

}  // namespace fitkern

#endif
