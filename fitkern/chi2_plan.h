// How one chi2 call runs its data loop: the plan, decided once per call from
// the call's sizes and this CPU's caches by one pure function, so that the
// C++ tests can ask it about any sizes and caches, and the kernels, the
// tests and the benchmark probe can run any plan.
//
// The rule itself is in chi2_rule.h, which each unit that decides plans
// compiles for itself: chi2_plan.cpp, with the baseline flags, for any
// sizes, caches and widths, and every target's chi2, inlined.
#ifndef FITKERN_CHI2_PLAN_H
#define FITKERN_CHI2_PLAN_H

#include "targets.h"

#include <cstdint>
#include <limits>

namespace fitkern {

// Data cache sizes in bytes: the first two levels one core's own, the last
// level's whole size; 0 for a level the CPU does not have or tell.
struct CacheSizes {
    std::int64_t l1d, l2, l3;
};

// The caches of this CPU, as the operating system (Linux's sysfs, macOS's
// sysctl, Windows's processor information) or else CPUID tells them; read
// once per process (caches.cpp). Sizes outside 1 KiB to 16 GiB count as not
// told; an untold L3 is L2 where L2 was told, other untold levels are taken
// as kAssumedCaches.
const CacheSizes &this_cpu_caches() noexcept;

// What a CPU that tells nothing is taken to have: modest caches, 32 KiB of
// L1d and 512 KiB of L2 a core (Zen 1 to 3 have these) and 8 MiB of L3.
inline constexpr CacheSizes kAssumedCaches = {32 << 10, 512 << 10, 8 << 20};

// The sizes of one call that the plan depends on.
struct Chi2Sizes {
    std::int64_t nom, nal, entries;  // entries: nvary + nfix
};

// How the data points are taken through the entries.
//  blocked:  several vectors of points at once, each entry's elements read
//            straight from the tables' columns (strided across points);
//  strided:  the same one vector at a time;
//  rows:     each pass first copies its columns of both tables into rows,
//            one vector per basis row, then reads a whole vector per entry;
//  gathered: like rows, but copies only the rows that the entries name, in
//            ascending order, and each entry reads its row's copy.
enum class Chi2Pass { blocked, strided, rows, gathered };

struct Chi2Plan {
    Chi2Pass pass;
    int width;        // doubles per vector: 1 (scalar lanes), 2, 4 or 8
    int unroll;       // vectors of points per pass
    bool read_ahead;  // hints the lines a copy reads next (rows, gathered)
};

constexpr bool operator==(const Chi2Plan &a, const Chi2Plan &b) {
    return a.pass == b.pass && a.width == b.width && a.unroll == b.unroll &&
           a.read_ahead == b.read_ahead;
}

// The lane widths a target's unit holds, one bit per width (1 << log2 W).
constexpr unsigned width_bit(int width) {
    return width == 8 ? 8u : width == 4 ? 4u : width == 2 ? 2u : 1u;
}

// The lane widths of chi2's data loop in each target's unit: 1 everywhere,
// the target's own vectors, and on AVX-512 also 256-bit ones.
constexpr unsigned chi2_widths(Isa isa) {
    switch (isa) {
    case Isa::scalar: return 1u;
    case Isa::neon: return 1u | 2u;
    case Isa::avx512vl128: return 1u | 2u;
    case Isa::avx2: return 1u | 4u;
    case Isa::avx512: return 1u | 4u | 8u;
    }
    return 1u;
}

// Whether the passes through rows can address a call's copies: an entry's
// offset into a vector of rows, W times its row, is a 32-bit integer for
// every row while W nal is. Where it is not, the column passes take the
// points instead.
constexpr bool rows_addressable(std::int64_t nal, int width) {
    return width * nal <= std::numeric_limits<std::int32_t>::max();
}

// Whether a unit holding `widths` can run `plan`.
bool chi2_plan_runs(const Chi2Plan &plan, unsigned widths) noexcept;

// Every plan a unit holding `widths` runs, at most kMaxPlans; returns how
// many it wrote to `plans`.
inline constexpr int kMaxPlans = 32;
int chi2_plans(unsigned widths, Chi2Plan (&plans)[kMaxPlans]) noexcept;

// The plan of a call with these sizes on a CPU with these caches, for a
// unit that holds the lane widths `widths` (width 1 always among them).
Chi2Plan chi2_plan(const Chi2Sizes &sizes, const CacheSizes &caches, unsigned widths) noexcept;

const char *pass_name(Chi2Pass pass) noexcept;

// chi2 with a given plan, every other argument as chi2_'s: each target's
// chi2_planned, which the C++ tests and the benchmark probe call with every
// plan; each target's chi2 runs chi2_plan's in the same way. A plan the
// unit cannot run runs as the plain strict-order loop.
using Chi2PlannedFn = void(const Chi2Plan *plan, double *chi, double *nrm, double *chi4,
                           const double *gweigh, const double *vary, const double *gwfix,
                           const double *fixed, const double *sqmc, const double *ifunr,
                           const double *ifuni, const double *ders, const double *expand,
                           const double *expand_sig, const int *nvary, const int *nfix,
                           const int *nal, const int *nom, const int *nds);

#define FITKERN_DECLARE_CHI2_PLANNED(target, ...) \
    namespace target { Chi2PlannedFn chi2_planned; }
FITKERN_ALL_TARGETS(FITKERN_DECLARE_CHI2_PLANNED)
#undef FITKERN_DECLARE_CHI2_PLANNED

// Each target's chi2_planned, in the order of kBuiltTargets (chi2_plan.cpp).
const KernelTable<Chi2PlannedFn> &chi2_planned_targets() noexcept;

}  // namespace fitkern

#endif
