// The plan of a chi2 call (fitkern/chi2_plan.h) on sizes and caches described
// here, none of them necessarily this machine's: each bound of the rule with
// a case on either side of it, for the lane widths of each kind of unit.
// Then which plans each unit runs, and this CPU's caches as read.
#include "../../fitkern/chi2_plan.h"

#include <cstdint>
#include <cstdio>

namespace {

using fitkern::CacheSizes;
using fitkern::Chi2Pass;
using fitkern::Chi2Plan;

// Published sizes: L1d and L2 per core, L3 per CCD or socket.
constexpr CacheSizes kZen3 = {32 << 10, 512 << 10, 32 << 20};
constexpr CacheSizes kZen4 = {32 << 10, 1 << 20, 32 << 20};
constexpr CacheSizes kZen5 = {48 << 10, 1 << 20, 32 << 20};

// The lane widths of each kind of unit, as fitkern::chi2_widths gives them.
constexpr unsigned kScalar = 1u, kTwo = 1u | 2u, kAvx2 = 1u | 4u, kAvx512 = 1u | 4u | 8u;

constexpr Chi2Plan blocked(int w, int u) { return {Chi2Pass::blocked, w, u, false}; }
constexpr Chi2Plan strided(int w) { return {Chi2Pass::strided, w, 1, false}; }
constexpr Chi2Plan rows(int w, int u, bool ahead) { return {Chi2Pass::rows, w, u, ahead}; }
constexpr Chi2Plan gathered(int w, int u) { return {Chi2Pass::gathered, w, u, false}; }

struct PlanCase {
    const char *bound;
    CacheSizes caches;
    unsigned widths;
    std::int64_t nom, nal, entries;
    Chi2Plan expected;
};

// Tables are 16 nal nom bytes; on Zen 3 a quarter of L3 is 8 MiB, an eighth
// 4 MiB, half 16 MiB, and a quarter of L2 128 KiB; eight columns fit L1 up
// to nal = 512.
const PlanCase kCases[] = {
    // Rows from two entries a row (tables past a quarter of L3: 16 MB).
    {"two entries a row", kZen3, kAvx2, 1024, 1000, 1999, gathered(4, 1)},
    {"two entries a row", kZen3, kAvx2, 1024, 1000, 2000, rows(4, 1, true)},
    // One entry a row suffices on tables within a quarter of L3.
    {"one entry a row", kZen3, kAvx2, 32, 200, 199, blocked(4, 2)},
    {"one entry a row", kZen3, kAvx2, 32, 200, 200, rows(4, 2, false)},
    {"one entry a row, a quarter of L3", kZen3, kAvx2, 524, 1000, 1000, rows(4, 1, true)},
    {"one entry a row, a quarter of L3", kZen3, kAvx2, 525, 1000, 1000, gathered(4, 1)},
    // Read-ahead from an eighth of L3 of tables (4 MiB), from half of it for
    // rows of eight lanes (16 MiB).
    {"read-ahead", kZen3, kAvx2, 262, 1000, 2000, rows(4, 1, false)},
    {"read-ahead", kZen3, kAvx2, 263, 1000, 2000, rows(4, 1, true)},
    {"read-ahead, eight lanes", kZen5, kAvx512, 1048, 1000, 2000, rows(8, 1, false)},
    {"read-ahead, eight lanes", kZen5, kAvx512, 1049, 1000, 2000, rows(8, 1, true)},
    // Two vectors a pass while their rows fit L1, and there are two vectors
    // of points.
    {"two vectors' rows in L1", kZen3, kAvx2, 64, 256, 512, rows(4, 2, false)},
    {"two vectors' rows in L1", kZen3, kAvx2, 64, 257, 514, rows(4, 1, false)},
    {"two vectors' rows in half of L1", kZen5, kAvx512, 64, 96, 960, rows(8, 2, false)},
    {"two vectors' rows in half of L1", kZen5, kAvx512, 64, 97, 970, rows(8, 1, false)},
    {"two vectors from twenty entries a row", kZen5, kAvx512, 64, 193, 3859, rows(8, 1, false)},
    {"two vectors from twenty entries a row", kZen5, kAvx512, 64, 193, 3860, rows(8, 2, false)},
    {"two vectors of points", kZen3, kAvx2, 7, 200, 400, rows(4, 1, false)},
    {"two vectors of points", kZen3, kAvx2, 8, 200, 400, rows(4, 2, false)},
    {"a vector of points", kZen3, kAvx2, 3, 200, 400, blocked(4, 2)},
    {"a vector of points", kZen3, kAvx2, 4, 200, 400, rows(4, 1, false)},
    // Four lanes where eight would leave four more dead, from 9 to 23 points.
    {"rows' dead lanes", kZen5, kAvx512, 8, 200, 1000, rows(8, 1, false)},
    {"rows' dead lanes", kZen5, kAvx512, 9, 200, 1000, rows(4, 2, false)},
    {"rows' dead lanes", kZen5, kAvx512, 12, 200, 1000, rows(4, 2, false)},
    {"rows' dead lanes", kZen5, kAvx512, 13, 200, 1000, rows(8, 1, false)},
    {"rows' dead lanes", kZen5, kAvx512, 20, 200, 1000, rows(4, 2, false)},
    {"rows' dead lanes", kZen5, kAvx512, 21, 200, 1000, rows(8, 1, false)},
    {"rows' dead lanes", kZen5, kAvx512, 24, 200, 1000, rows(8, 1, false)},
    {"rows' dead lanes", kZen5, kAvx512, 28, 200, 1000, rows(8, 1, false)},
    {"rows' dead lanes", kZen5, kAvx2, 21, 200, 1000, rows(4, 2, false)},
    {"rows' dead lanes", kZen5, kAvx512, 20, 200, 3999, rows(4, 2, false)},
    {"rows' dead lanes, two vectors of eight", kZen5, kAvx512, 20, 200, 4000, rows(8, 2, false)},
    // The AVX-512 unit's rows in L2, on 32 rows or more: from three fifths
    // of an entry a row while a pass's rows fit L1, two thirds past it.
    {"three fifths of an entry a row", kZen5, kAvx512, 8, 200, 120, rows(8, 1, false)},
    {"three fifths of an entry a row", kZen5, kAvx512, 8, 200, 119, blocked(4, 2)},
    {"three fifths of an entry a row", kZen5, kAvx2, 8, 200, 150, blocked(4, 2)},
    {"three fifths of an entry a row", kZen5, kAvx512, 16, 4000, 3000, rows(8, 1, false)},
    {"three fifths of an entry a row", kZen5, kAvx512, 16, 4100, 3075, strided(4)},
    {"three fifths of an entry a row", kZen5, kAvx512, 64, 32, 20, rows(8, 2, false)},
    {"three fifths of an entry a row", kZen5, kAvx512, 64, 31, 20, blocked(4, 4)},
    {"two thirds past L1", kZen5, kAvx512, 64, 1000, 667, rows(8, 1, false)},
    {"two thirds past L1", kZen5, kAvx512, 64, 1000, 666, gathered(8, 1)},
    // Its gathered rows from three vectors of points, half the rows past L2.
    {"gathered rows from three vectors", kZen5, kAvx512, 24, 2731, 1366, gathered(8, 1)},
    {"gathered rows from three vectors", kZen5, kAvx512, 24, 2730, 1365, strided(4)},
    {"gathered rows from three vectors", kZen5, kAvx512, 24, 4000, 1999, strided(4)},
    {"gathered rows from three vectors", kZen5, kAvx512, 23, 4000, 2000, strided(4)},
    {"gathered rows from three vectors", kZen5, kAvx2, 24, 4000, 2000, strided(4)},
    // Gathered rows: where the entries name a third of the rows, also where
    // blocks fit L1 ...
    {"gathered, a third of the rows", kZen3, kAvx2, 64, 2001, 666, strided(4)},
    {"gathered, a third of the rows", kZen3, kAvx2, 64, 2001, 667, gathered(4, 1)},
    {"gathered within L2, AVX-512", kZen5, kAvx512, 64, 201, 66, blocked(4, 4)},
    {"gathered within L2, AVX-512", kZen5, kAvx512, 64, 201, 67, gathered(8, 1)},
    {"gathered within L2, AVX-512", kZen5, kAvx512, 63, 201, 67, blocked(4, 4)},
    {"gathered within L2, AVX-512", kZen5, kAvx512, 64, 96, 48, blocked(4, 4)},
    {"gathered within L2, AVX-512", kZen5, kAvx512, 64, 97, 49, gathered(8, 1)},
    {"gathered within L2, AVX-512", kZen5, kAvx512, 64, 1000, 400, gathered(8, 1)},
    {"gathered within L2, AVX-512", kZen5, kAvx2, 64, 201, 67, blocked(4, 2)},
    {"gathered, blocks fit", kZen3, kAvx2, 1024, 512, 170, blocked(4, 2)},
    {"gathered, blocks fit", kZen3, kAvx2, 1024, 512, 171, gathered(4, 2)},
    // ... only for eight vectors of points or more ...
    {"gathered, eight vectors", kZen3, kAvx2, 31, 2000, 700, strided(4)},
    {"gathered, eight vectors", kZen3, kAvx2, 32, 2000, 700, gathered(4, 1)},
    // ... on tables past L2 ...
    {"gathered, past L2", kZen3, kAvx2, 32, 1000, 334, strided(4)},
    {"gathered, past L2", kZen3, kAvx2, 33, 1000, 334, gathered(4, 1)},
    // ... or a quarter of them past a quarter of L3 ...
    {"gathered, a quarter past L3/4", kZen3, kAvx2, 600, 2000, 499, blocked(4, 2)},
    {"gathered, a quarter past L3/4", kZen3, kAvx2, 600, 2000, 500, gathered(4, 1)},
    {"gathered, past L3/4", kZen3, kAvx2, 262, 2000, 500, strided(4)},
    {"gathered, past L3/4", kZen3, kAvx2, 263, 2000, 500, gathered(4, 1)},
    // ... or a tenth past L3.
    {"gathered, a tenth past L3", kZen3, kAvx2, 1100, 2000, 199, blocked(4, 2)},
    {"gathered, a tenth past L3", kZen3, kAvx2, 1100, 2000, 200, gathered(4, 2)},
    {"gathered, past L3", kZen3, kAvx2, 1048, 2000, 200, blocked(4, 2)},
    {"gathered, past L3", kZen3, kAvx2, 1049, 2000, 200, gathered(4, 2)},
    // Two vectors a pass while the named rows fit L1, one of eight lanes
    // always.
    {"gathered, two vectors' rows in L1", kZen3, kAvx2, 64, 750, 256, gathered(4, 2)},
    {"gathered, two vectors' rows in L1", kZen3, kAvx2, 64, 750, 257, gathered(4, 1)},
    {"gathered, eight lanes", kZen4, kAvx512, 256, 384, 128, gathered(8, 1)},
    // Blocks of sixteen points of four lanes where their columns take at
    // most a quarter of L1, and there are sixteen points ...
    {"sixteen points a block", kZen3, kAvx2, 64, 64, 10, blocked(4, 4)},
    {"sixteen points a block", kZen3, kAvx2, 64, 65, 10, blocked(4, 2)},
    {"sixteen points a block", kZen3, kAvx2, 15, 20, 10, blocked(4, 2)},
    {"sixteen points a block", kZen3, kAvx2, 16, 20, 10, blocked(4, 4)},
    // ... and on the AVX-512 unit while a column of sixteen points fits L1,
    // or they are all the points.
    {"sixteen points, AVX-512", kZen5, kAvx512, 64, 384, 10, blocked(4, 4)},
    {"sixteen points, AVX-512", kZen5, kAvx512, 64, 385, 10, blocked(4, 2)},
    {"sixteen points, all of them", kZen5, kAvx512, 31, 2000, 10, blocked(4, 4)},
    {"sixteen points, all of them", kZen5, kAvx512, 32, 2000, 10, blocked(4, 2)},
    {"sixteen points, all of them", kZen5, kAvx2, 31, 2000, 10, blocked(4, 2)},
    // Blocks of eight points while their columns fit L1.
    {"blocks fit L1", kZen3, kAvx2, 64, 512, 100, blocked(4, 2)},
    {"blocks fit L1", kZen3, kAvx2, 64, 513, 100, strided(4)},
    // Where blocks do not fit, still blocks while the entries name few lines
    // of the columns (64 a column on 32 KiB of L1) and the eight columns
    // take at most a quarter of L2.
    {"few lines of long columns", kZen3, kAvx2, 64, 1000, 64, blocked(4, 2)},
    {"few lines of long columns", kZen3, kAvx2, 64, 1000, 65, strided(4)},
    {"few lines, columns in L2/4", kZen3, kAvx2, 64, 2048, 10, blocked(4, 2)},
    {"few lines, columns in L2/4", kZen3, kAvx2, 64, 2049, 10, strided(4)},
    // Past a quarter of L3 of tables: one vector of points on tables within
    // half of L3, blocks past it ...
    {"one vector past L3/4", kZen3, kAvx2, 262, 2000, 20, blocked(4, 2)},
    {"one vector past L3/4", kZen3, kAvx2, 263, 2000, 20, strided(4)},
    {"one vector within L3/2", kZen3, kAvx2, 524, 2000, 100, strided(4)},
    {"one vector within L3/2", kZen3, kAvx2, 525, 2000, 100, blocked(4, 2)},
    // ... and for a handful of entries blocks, past L3 one point at a time.
    {"a handful of entries", kZen3, kAvx2, 1100, 2000, 15, strided(1)},
    {"a handful of entries", kZen3, kAvx2, 1100, 2000, 16, blocked(4, 2)},
    {"a handful of entries", kZen3, kAvx2, 300, 2000, 15, blocked(4, 2)},
    {"a handful of entries", kZen3, kAvx2, 300, 2000, 16, strided(4)},
    {"a handful of entries, past L3", kZen3, kAvx2, 1048, 2000, 15, blocked(4, 2)},
    {"a handful of entries, past L3", kZen3, kAvx2, 1049, 2000, 15, strided(1)},
    // The other units' widths.
    {"scalar unit", kZen3, kScalar, 64, 200, 10, blocked(1, 4)},
    {"scalar unit", kZen3, kScalar, 64, 200, 1000, blocked(1, 4)},
    {"scalar unit", kZen3, kScalar, 64, 1000, 100, strided(1)},
    {"two-double unit", kZen3, kTwo, 64, 200, 10, blocked(2, 4)},
    {"two-double unit", kZen3, kTwo, 64, 200, 1000, rows(2, 2, false)},
    {"AVX-512 unit", kZen4, kAvx512, 512, 200, 1000, rows(8, 1, false)},
    {"AVX-512 unit", kZen4, kAvx512, 512, 200, 10, blocked(4, 4)},
    {"AVX-512 unit", kZen4, kAvx512, 512, 2000, 1000, gathered(8, 1)},
    {"AVX-512 unit", kZen4, kAvx512, 7, 200, 399, blocked(4, 2)},
    // Its rows for four to seven points from two entries a row: of four
    // lanes, and of eight past four points from four entries a row.
    {"few points' rows", kZen5, kAvx512, 7, 200, 400, rows(4, 1, false)},
    {"few points' rows", kZen5, kAvx512, 4, 200, 400, rows(4, 1, false)},
    {"few points' rows", kZen5, kAvx512, 7, 200, 799, rows(4, 1, false)},
    {"few points' rows", kZen5, kAvx512, 7, 200, 800, rows(8, 1, false)},
    {"few points' rows", kZen5, kAvx512, 4, 200, 800, rows(4, 1, false)},
    {"few points' rows", kZen5, kAvx512, 3, 200, 400, blocked(4, 2)},
    {"few points' rows", kZen5, kAvx512, 5, 705, 432, blocked(4, 2)},
    // A CPU that tells nothing, as assumed.
    {"assumed caches", fitkern::kAssumedCaches, kAvx2, 64, 200, 10, blocked(4, 2)},
    // No rows where an entry's offset into a vector of rows, W times its
    // row, would not be a 32-bit integer: W nal up to 2^31 - 1.
    {"row offsets in 32 bits", kZen4, kAvx512, 8, 268435455, 536870910, rows(8, 1, true)},
    {"row offsets in 32 bits", kZen4, kAvx512, 8, 268435456, 536870912, blocked(4, 2)},
    {"row offsets in 32 bits", kZen4, kAvx512, 64, 268435455, 67108864, gathered(8, 1)},
    {"row offsets in 32 bits", kZen4, kAvx512, 64, 268435456, 67108864, blocked(4, 2)},
    {"row offsets in 32 bits", kZen3, kAvx2, 8, 536870911, 1073741822, rows(4, 1, true)},
    {"row offsets in 32 bits", kZen3, kAvx2, 8, 536870912, 1073741824, blocked(4, 2)},
    {"row offsets in 32 bits", kZen3, kTwo, 8, 1073741823, 2147483646, rows(2, 1, true)},
    {"row offsets in 32 bits", kZen3, kTwo, 8, 1073741824, 2147483648, blocked(2, 4)},
};

int failures = 0;

void describe(char (&out)[64], const Chi2Plan &p) {
    std::snprintf(out, sizeof out, "%s w%d u%d%s", fitkern::pass_name(p.pass), p.width, p.unroll,
                  p.read_ahead ? " ahead" : "");
}

void check_case(const PlanCase &c) {
    const Chi2Plan got = fitkern::chi2_plan({c.nom, c.nal, c.entries}, c.caches, c.widths);
    char text[64];
    describe(text, got);
    std::printf("%-34s %5lld x %5lld, %5lld entries: %s\n", c.bound, static_cast<long long>(c.nom),
                static_cast<long long>(c.nal), static_cast<long long>(c.entries), text);
    if (!fitkern::chi2_plan_runs(got, c.widths)) {
        std::printf("FAIL the unit cannot run that plan\n");
        ++failures;
    }
    if (got == c.expected) return;
    describe(text, c.expected);
    std::printf("FAIL expected %s\n", text);
    ++failures;
}

// Which plans a unit runs: each pass with its own unrolls, at the unit's
// widths only, and no read-ahead outside the copies.
void check_runs() {
    struct Runs {
        Chi2Plan plan;
        unsigned widths;
        bool runs;
    };
    const Runs cases[] = {
        {strided(1), kScalar, true},
        {strided(4), kScalar, false},
        {strided(4), kAvx2, true},
        {{Chi2Pass::strided, 4, 2, false}, kAvx2, false},
        {{Chi2Pass::strided, 4, 1, true}, kAvx2, false},
        {{Chi2Pass::strided, 3, 1, false}, 0xFFu, false},
        {blocked(4, 1), kAvx2, false},
        {blocked(4, 3), kAvx2, false},
        {blocked(1, 4), kScalar, true},
        {blocked(8, 2), kAvx2, false},
        {blocked(8, 2), kAvx512, true},
        {rows(1, 1, false), kScalar, false},
        {rows(2, 2, true), kTwo, true},
        {rows(4, 4, false), kAvx2, false},
        {gathered(4, 2), kAvx2, true},
        {gathered(2, 2), kAvx2, false},
    };
    for (const Runs &r : cases) {
        char text[64];
        describe(text, r.plan);
        if (fitkern::chi2_plan_runs(r.plan, r.widths) == r.runs) continue;
        std::printf("FAIL %s on widths 0x%X: runs should be %d\n", text, r.widths, r.runs);
        ++failures;
    }
    // Width 1: strided, blocked by 2 and 4; each vector width adds those and
    // rows and gathered rows by 1 and 2, with and without read-ahead.
    const struct {
        unsigned widths;
        int count;
    } counts[] = {{kScalar, 3}, {kTwo, 14}, {kAvx2, 14}, {kAvx512, 25}};
    for (const auto &c : counts) {
        Chi2Plan plans[fitkern::kMaxPlans];
        const int n = fitkern::chi2_plans(c.widths, plans);
        for (int k = 0; k < n; ++k)
            if (!fitkern::chi2_plan_runs(plans[k], c.widths)) ++failures;
        if (n == c.count) continue;
        std::printf("FAIL widths 0x%X: %d plans, expected %d\n", c.widths, n, c.count);
        ++failures;
    }
}

// Each unit's widths: 1 always, and its own vectors.
void check_unit_widths() {
    for (fitkern::Isa isa : fitkern::kBuiltTargets) {
        const unsigned w = fitkern::chi2_widths(isa);
        if ((w & 1u) && (isa == fitkern::Isa::scalar) == (w == 1u)) continue;
        std::printf("FAIL %s: widths 0x%X\n", fitkern::isa_name(isa), w);
        ++failures;
    }
}

// What was read for this CPU: every level told or assumed, growing outward.
void check_this_cpu() {
    const CacheSizes &c = fitkern::this_cpu_caches();
    std::printf("this CPU: L1d %lld KiB, L2 %lld KiB, L3 %lld KiB\n",
                static_cast<long long>(c.l1d >> 10), static_cast<long long>(c.l2 >> 10),
                static_cast<long long>(c.l3 >> 10));
    if (c.l1d >= 4096 && c.l1d < c.l2 && c.l2 <= c.l3) return;
    std::printf("FAIL the cache sizes read are not those of a CPU\n");
    ++failures;
}

}  // namespace

int main() {
    for (const PlanCase &c : kCases) check_case(c);
    check_runs();
    check_unit_widths();
    check_this_cpu();
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
