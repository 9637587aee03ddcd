// The plan of a chi2 call, and the cache sizes it is decided from. Compiled
// once, with the baseline flags.
#include "chi2_plan.h"
#include "chi2_rule.h"

#include <initializer_list>

namespace fitkern {

// A plan passes only if the unit holds its width and its pass allows that unroll and read_ahead;
// chi2_plans filters its candidates through this test.
bool chi2_plan_runs(const Chi2Plan &plan, unsigned widths) noexcept {
    const bool known_width =
        plan.width == 1 || plan.width == 2 || plan.width == 4 || plan.width == 8;
    // width_bit maps an unknown width such as 3 to the scalar bit, so the mask alone would accept
    // it.
    if (!known_width || !(widths & width_bit(plan.width))) return false;
    switch (plan.pass) {
    case Chi2Pass::blocked: return (plan.unroll == 2 || plan.unroll == 4) && !plan.read_ahead;
    case Chi2Pass::strided: return plan.unroll == 1 && !plan.read_ahead;
    // Both values of read_ahead pass here, since these passes make copies that can be hinted.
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
                    // Widths 1, 4 and 8 give 3 strided, 6 blocked, 8 rows and 8 gathered plans, 25
                    // in all; the bound keeps writes inside the array for any mask.
                    if (n < kMaxPlans && chi2_plan_runs(p, widths)) plans[n++] = p;
                }
    return n;
}

Chi2Plan chi2_plan(const Chi2Sizes &sizes, const CacheSizes &caches, unsigned widths) noexcept {
    return plan_by_rule(sizes, caches, widths);
}

// The one token names both the Isa enumerator and the namespace holding that target's
// chi2_planned.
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
