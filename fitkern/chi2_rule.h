// The rule that picks a chi2 call's plan (chi2_plan.h), for the units that
// decide plans: chi2_plan.cpp, whose chi2_plan answers for any sizes, caches
// and widths, and each target's chi2.cpp, which inlines it with its own lane
// widths, a constant there, on every call.
//
// Internal linkage: each unit compiles its own copy with its own flags, so
// that the linker cannot let one target's copy stand for another's.
#ifndef FITKERN_CHI2_RULE_H
#define FITKERN_CHI2_RULE_H

#include "chi2_plan.h"

#include <cstdint>

namespace fitkern {
namespace {

constexpr int widest(unsigned widths) {
    return widths & 8u ? 8 : widths & 4u ? 4 : widths & 2u ? 2 : 1;
}

// The lanes of the passes that read the tables' columns in place: at most
// four (on AVX-512, 512-bit strided loads, assembled from eight elements,
// measured slower).
constexpr int column_lanes(unsigned widths) { return widest(widths) < 4 ? widest(widths) : 4; }

// One line per branch says what its bound rests on; the figures are in
// docs/chi2_plans.md (bench_chi2_plans on one core of Zen 3 and of Zen 5).
constexpr Chi2Plan plan_by_rule(const Chi2Sizes &s, const CacheSizes &caches,
                                unsigned widths) noexcept {
    constexpr std::int64_t kDouble = sizeof(double);
    const int w = widest(widths), column_width = column_lanes(widths);
    // The AVX-512 unit, whose 32 registers hold sixteen points' sums of four
    // lanes where AVX2's 16 do not.
    const bool wide = w == 8;
    const bool block_fits = 8 * s.nal * kDouble <= caches.l1d;
    // Eight points a block, four for one lane, whose sums need no more;
    // sixteen of four lanes on columns of at most a quarter of L1 (1.0-1.08x
    // eight at nal = 20, 0.9-0.98x at 200 on Zen 3), and on the AVX-512
    // unit while a column of sixteen points fits L1 or they are all the
    // points (Zen 5 only: 1.03-1.12x eight at nal = 200 with 10 and 100
    // entries up to 128 points, level at 512; 1.02-1.08x at nom = 16 and
    // nal = 1000 and 2000, level at 4000).
    const bool sixteen = column_width == 4 && s.nom >= 16 &&
                         (16 * s.nal * kDouble <= caches.l1d / 4 ||
                          (wide && (16 * s.nal * kDouble <= caches.l1d || s.nom < 32)));
    const Chi2Plan blocked = {Chi2Pass::blocked, column_width,
                              column_width == 4 && !sixteen ? 2 : 4, false};
    // On the AVX-512 unit rows on tables of 32 rows or more within L2
    // (below) from three fifths of an entry a row while a pass's rows fit
    // L1, two thirds past it: 1.04-1.38x the column passes and 1.03-1.16x
    // gathered rows from 8 to 512 points at nal = 32 to 1000; gathered rows
    // won at 0.6 on nal = 1000 (1.11x), at half an entry a row the best
    // plan varied, and on 13 rows the column passes were level or ahead at
    // every share (Zen 5 only).
    const bool pass_rows_in_l1 = 16 * w * s.nal <= caches.l1d;
    const bool many_entries =
        wide && s.nal >= 32 &&
        (pass_rows_in_l1 ? 5 * s.entries >= 3 * s.nal : 3 * s.entries >= 2 * s.nal);
    // The common small call first: no rows below one entry a row (the
    // share above on the AVX-512 unit), nor gathered rows (below) for fewer
    // than eight vectors of points.
    const bool few_entries = block_fits && s.entries < s.nal;
    if (few_entries && s.nom < 8 * w && !many_entries) return blocked;
    const std::int64_t tables = 2 * s.nal * s.nom * kDouble;
    const bool rows_in_l2 = many_entries && tables <= caches.l2;
    // Rows from a vector of points; on the AVX-512 unit from four points,
    // in four lanes, at two entries a row: 1.07-1.42x the column passes at
    // 4 to 7 points with 600 and 1200 entries on 300 rows, where at one
    // entry a row they lost 1.08-1.23x (Zen 5 only).
    const bool few_points_rows = wide && s.nom >= column_width && s.entries >= 2 * s.nal;
    const bool rows_run = w > 1 && (s.nom >= w || few_points_rows) && rows_addressable(s.nal, w);
    // The named rows alone where the tables spill out of L2 and the entries
    // name a third of the rows, a quarter past a quarter of L3, or a tenth
    // past L3: 1.0-2.4x the column passes. Not for fewer than eight passes,
    // which the index costs. Short of these, the column passes win: 0.8x at
    // a quarter of the rows on 4 MB (Zen 5), 0.85-0.92x at a fifth on 16 MB
    // (Zen 3), 0.68-0.70x at a fifth on 16 MB and 33 MB (Zen 5).
    // On the AVX-512 unit a third of the rows also within L2, where they
    // are longer than sixteen points' columns in a quarter of L1: 1.12-1.18x
    // the blocks at 64 and 128 x 200 x 100, 1.04-1.10x one vector at
    // 64 x 1000 x 400 (Zen 5 only). There also from three vectors of
    // points where half the rows are named on tables past L2: 1.08-1.42x
    // the column passes at 24 to 48 points (Zen 5 only).
    const bool third = s.entries * 3 >= s.nal;
    const bool gather =
        rows_run &&
        ((s.nom >= 8 * w &&
          ((tables > caches.l2 && (third || (tables > caches.l3 / 4 && s.entries * 4 >= s.nal) ||
                                   (tables > caches.l3 && s.entries * 10 >= s.nal))) ||
           (wide && third && 16 * s.nal * kDouble > caches.l1d / 4))) ||
         (wide && s.nom >= 3 * w && tables > caches.l2 && s.entries * 2 >= s.nal));
    if (few_entries && !gather && !rows_in_l2) return blocked;
    if (rows_run) {
        // Rows from two entries a row, or one on tables within a quarter of
        // L3: the copy's sequential reads beat W strided loads an entry
        // (1.7-3.1x from two to twenty entries a row, 1.0-1.5x at one).
        if (s.entries >= 2 * s.nal || (s.entries >= s.nal && tables <= caches.l3 / 4) ||
            rows_in_l2) {
            // Two vectors a pass (twice the independent sums) while their
            // rows fit L1: 1.1-1.6x at nal <= 200 on Zen 3, 0.9-1.0x at
            // 1000. Rows of eight lanes while they fit half of L1: on Zen 5
            // two were 1.01-1.11x one at 256 x 40 to 100 x 3 nal, and one
            // 1.05-1.19x two from 120 rows (0.63 of L1) to 200 with 3 to 5
            // entries a row. From twenty entries a row two again:
            // 1.03-1.06x at nal = 200 (Zen 5 only).
            const auto two_of = [&](int width) {
                const std::int64_t room = width == 8 ? caches.l1d / 2 : caches.l1d;
                return s.nom >= 2 * width &&
                       (32 * width * s.nal <= room || s.entries >= 20 * s.nal);
            };
            // One vector of eight lanes on the AVX-512 unit gives way to
            // four lanes where eight would leave four more dead: 1.03-1.10x
            // at 9, 12 and 20 points. Not from 28 points, where eight won by
            // 1.03-1.08x with the same four dead, nor for two vectors of
            // eight, 1.08x four at 20 x 200 x 4000. Below eight points, four
            // lanes below four entries a row: 1.01-1.16x eight at 5 to 7
            // points with two a row, 1.04-1.12x behind it with four (Zen 5
            // only).
            const bool fewer_dead = wide && !two_of(w) &&
                                    (s.nom < 8 ? s.nom <= 4 || s.entries < 4 * s.nal
                                               : s.nom < 24 && s.nom % 8 != 0 && s.nom % 8 <= 4);
            const int rw = fewer_dead ? column_width : w;
            const bool two = two_of(rw);
            // Hints ahead from an eighth of L3 of tables: 1.05-1.3x past
            // 8 MB on Zen 3, where they cost up to 1.4x on tables in L2.
            // Rows of eight lanes gained nothing from them within L3 and
            // lost up to 1.06x (Zen 5 only), so they take them from half.
            const bool ahead = tables >= (rw == 8 ? caches.l3 / 2 : caches.l3 / 8);
            return {Chi2Pass::rows, rw, two ? 2 : 1, ahead};
        }
        if (gather) {
            // Two vectors a pass while the named rows fit L1, as for all
            // rows: past it one was 1.05-1.11x faster at 64 x 2000 x 1000
            // and 64 x 8000 x 4000, level at 512 x 2000 (Zen 3). One
            // vector of eight lanes always: two were at most 1.03x ahead of
            // it and up to 1.12x behind, from 100 to 4000 named rows (Zen 5
            // only).
            const std::int64_t named = s.entries < s.nal ? s.entries : s.nal;
            const bool two = !wide && 32 * w * named <= caches.l1d;
            return {Chi2Pass::gathered, w, two ? 2 : 1, false};
        }
    }
    // Blocks of eight points while their columns fit in L1 (1.04-1.13x).
    if (block_fits) return blocked;
    if (tables >= caches.l3 / 4) {
        // For a handful of entries, past L3 one point at a time (1.0-1.05x
        // the vectors at 512 x 8000 with 10 entries on both CPUs), within
        // it blocks. There Zen 3 and Zen 5 disagree: one point at a time
        // was 1.2x ahead of the vectors at 512 x 2000 on Zen 3, 1.2-1.6x
        // behind at 512 x 2000 and 4000 and 128 x 8000 on Zen 5, where
        // the blocks were 1.0-1.06x ahead of one vector.
        if (s.entries * 128 <= s.nal) return tables > caches.l3 ? kPlainPlan : blocked;
        // One vector of points on tables within half of L3 (1.02-1.08x the
        // blocks at 512 x 2000 and 128 x 8000 with 100 to 1000 entries),
        // blocks past it (1.02-1.2x one vector at 512 x 4000 and 8000 with
        // 400 entries). This bound rests on Zen 5's figures alone.
        if (tables <= caches.l3 / 2) return {Chi2Pass::strided, column_width, 1, false};
        return blocked;
    }
    // Blocks also where the entries name few lines of long columns: a
    // block's lines within L1 and its columns within a quarter of L2
    // (1.0-1.07x one vector at nal = 1000 and 2000 with 10 entries on Zen 3;
    // 0.9x at 64 x 8000 on Zen 3 and 0.93x on Zen 5, at half of L2).
    if (8 * 64 * s.entries <= caches.l1d && 8 * s.nal * kDouble <= caches.l2 / 4) return blocked;
    return {Chi2Pass::strided, column_width, 1, false};
}

}  // namespace
}  // namespace fitkern

#endif
