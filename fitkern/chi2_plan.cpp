// The plan of a chi2 call, and the cache sizes it is decided from. Compiled
// once, with the baseline flags.
#include "chi2_plan.h"

#include <initializer_list>

namespace fitkern {
namespace {

constexpr std::int64_t kDouble = sizeof(double);

int widest(unsigned widths) { return widths & 8u ? 8 : widths & 4u ? 4 : widths & 2u ? 2 : 1; }

}  // namespace

bool chi2_plan_runs(const Chi2Plan &plan, unsigned widths) noexcept {
    const bool known_width =
        plan.width == 1 || plan.width == 2 || plan.width == 4 || plan.width == 8;
    if (!known_width || !(widths & width_bit(plan.width))) return false;
    switch (plan.pass) {
    case Chi2Pass::blocked: return (plan.unroll == 2 || plan.unroll == 4) && !plan.read_ahead;
    case Chi2Pass::strided: return plan.unroll == 1 && !plan.read_ahead;
    case Chi2Pass::rows:
    case Chi2Pass::gathered: return plan.width > 1 && (plan.unroll == 1 || plan.unroll == 2);
    }
    return false;
}

int chi2_plans(unsigned widths, Chi2Plan (&plans)[kMaxPlans]) noexcept {
    int n = 0;
    for (Chi2Pass pass : {Chi2Pass::strided, Chi2Pass::blocked, Chi2Pass::rows, Chi2Pass::gathered})
        for (int width : {1, 2, 4, 8})
            for (int unroll : {1, 2, 4})
                for (bool ahead : {false, true}) {
                    const Chi2Plan p{pass, width, unroll, ahead};
                    if (n < kMaxPlans && chi2_plan_runs(p, widths)) plans[n++] = p;
                }
    return n;
}

// The rule. One line per branch says what its bound rests on; the figures
// are in docs/chi2_plans.md (bench_chi2_plans on Zen 3, one core).
Chi2Plan chi2_plan(const Chi2Sizes &s, const CacheSizes &caches, unsigned widths) noexcept {
    const int w = widest(widths), column_width = w < 4 ? w : 4;
    const bool block_fits = 8 * s.nal * kDouble <= caches.l1d;
    // Eight points a block, four for one lane, whose sums need no more;
    // sixteen of four lanes on columns of at most a quarter of L1 (1.0-1.08x
    // eight at nal = 20, 0.9-0.98x at 200).
    const bool sixteen = column_width == 4 && s.nom >= 16 && 16 * s.nal * kDouble <= caches.l1d / 4;
    const Chi2Plan blocked = {Chi2Pass::blocked, column_width,
                              column_width == 4 && !sixteen ? 2 : 4, false};
    // The common small call first: no rows below one entry a row.
    if (block_fits && s.entries < s.nal) return blocked;
    const std::int64_t tables = 2 * s.nal * s.nom * kDouble;
    if (w > 1 && s.nom >= w && rows_addressable(s.nal, w)) {
        // Rows from two entries a row, or one on tables within a quarter of
        // L3: the copy's sequential reads beat W strided loads an entry
        // (1.7-3.1x from two to twenty entries a row, 1.0-1.5x at one).
        if (s.entries >= 2 * s.nal || (s.entries >= s.nal && tables <= caches.l3 / 4)) {
            // Two vectors a pass (twice the independent sums) while their
            // rows take at most an eighth of L2: 1.1-1.6x at nal <= 200,
            // 0.9-1.0x at 1000.
            const bool two = s.nom >= 2 * w && 32 * w * s.nal <= caches.l2 / 8;
            // Hints ahead from an eighth of L3 of tables: 1.05-1.3x past
            // 8 MB; on tables in L2 they cost up to 1.4x.
            return {Chi2Pass::rows, w, two ? 2 : 1, tables >= caches.l3 / 8};
        }
        // The named rows alone where blocks do not fit, the tables spill out
        // of L2 and the entries name a quarter of the rows (most lines of a
        // column), or a tenth past a quarter of L3: 1.0-2.4x the column
        // passes. Not for fewer than eight passes, which the index costs.
        if (!block_fits && s.nom >= 8 * w && tables > caches.l2 &&
            (s.entries * 4 >= s.nal || (tables >= caches.l3 / 4 && s.entries * 10 >= s.nal)))
            return {Chi2Pass::gathered, w, 2, false};
    }
    // Blocks of eight points while their columns fit in L1 (1.04-1.13x).
    if (block_fits) return blocked;
    if (tables >= caches.l3 / 4) {
        // On tables past a quarter of L3, one point at a time for a handful
        // of entries (1.0-1.3x the vectors at 512 x 2000 and 8000 with 10
        // entries), else blocks.
        if (s.entries * 128 <= s.nal) return {Chi2Pass::strided, 1, 1, false};
        return blocked;
    }
    // Blocks also where the entries name few lines of long columns: a
    // block's lines within L1 and its columns within half of L2 (1.0-1.07x
    // one vector at nal = 1000 and 2000 with 10 entries, 0.9x at 8000).
    if (8 * 64 * s.entries <= caches.l1d && 8 * s.nal * kDouble <= caches.l2 / 2) return blocked;
    return {Chi2Pass::strided, column_width, 1, false};
}

#define FITKERN_CHI2_PLANNED_IMPL(target, ...) {Isa::target, target::chi2_planned},
constexpr KernelTable<Chi2PlannedFn> kChi2Planned = {
    Kernel::chi2, {FITKERN_BUILT_TARGETS(FITKERN_CHI2_PLANNED_IMPL)}};
#undef FITKERN_CHI2_PLANNED_IMPL

const KernelTable<Chi2PlannedFn> &chi2_planned_targets() noexcept { return kChi2Planned; }

const char *pass_name(Chi2Pass pass) noexcept {
    switch (pass) {
    case Chi2Pass::blocked: return "blocked";
    case Chi2Pass::strided: return "strided";
    case Chi2Pass::rows: return "rows";
    case Chi2Pass::gathered: return "gathered";
    }
    return "?";
}

}  // namespace fitkern
