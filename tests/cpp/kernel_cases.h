// Every kernel's C++ test cases, in one place: for each row of
// fitkern/kernel_list.h a specialisation of KernelCases, which gives the
// kernel's inputs for one case, its outputs and its call, and the cases that
// test_targets and test_kernel_threads run. Both tests run every kernel of
// the list, so a kernel without its specialisation does not compile.
//
// The inputs of a case are drawn in a fixed order (the order in which a
// call's arguments are evaluated differs between compilers), from the one
// generator of the test, so that every build makes the same cases.
#ifndef FITKERN_TESTS_KERNEL_CASES_H
#define FITKERN_TESTS_KERNEL_CASES_H

#include "../../fitkern/chi2_plan.h"
#include "kernel_tables.h"
#include "test_support.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fitkern_test {

// One output array of a case: its name in test_targets' lines (empty for a
// kernel's only output) and its length in doubles.
struct Output {
    const char *name;
    std::size_t size;
};

// A specialisation holds:
//   Case                   a case's inputs, drawn from an Rng, with name(),
//                          outputs() and call(fn, outputs)
//   draw_turn              where the kernel's cases are drawn within each of
//                          test_targets' stages: 0, 1, ... across the kernels
//   at_size(rng, n, check) test_targets: the cases at each of lane_sizes(),
//                          passed to check
//   every_length(...)      the same at every length 0..70 of the axes that run
//                          in lanes, of ordinary values (no flag but inexact)
//   flags_kept(...)        a few ordinary cases, called with every flag raised
//   more(rng, check), long_axes(rng, caches, check)
//                          further cases after the sweep (none unless given)
//   thread_cases(rng)      test_kernel_threads: the cases every thread runs
template <fitkern::Kernel K>
struct KernelCases {
    static_assert(kNotGivenFor<K>,
                  "every kernel of fitkern/kernel_list.h needs its KernelCases in kernel_cases.h");
};

// The stages that a kernel may leave out.
struct OptionalStages {
    template <typename Check>
    static void more(Rng &, Check &) {}
    template <typename Check>
    static void long_axes(Rng &, const fitkern::CacheSizes &, Check &) {}
};

// ---- matsum -----------------------------------------------------------------

struct MatsumCase {
    int nom, nx;
    GuardedArray iom, x0, dh, wb;
    double en;

    MatsumCase(Rng &rng, int nom_, int nx_, Draw d = Draw::specials)
        : nom(nom_),
          nx(nx_),
          iom(std::size_t(nom_)),
          x0(std::size_t(nx_)),
          dh(std::size_t(nx_)),
          wb(std::size_t(nx_)) {
        iom.fill(draw(rng, d, iom.size(), -3, 3));
        x0.fill(draw(rng, d, x0.size(), -2, 2));
        dh.fill(draw(rng, d, dh.size(), 0, 1));
        wb.fill(draw(rng, d, wb.size(), -1, 1));
        // A pole at zero meets a zero frequency here and there: D = 0.
        en = nx > 0 ? -x0.data()[0] : 0.25;
    }
    std::string name() const { return "nom=" + std::to_string(nom) + " nx=" + std::to_string(nx); }
    std::vector<Output> outputs() const { return {{"gr", iom.size()}, {"gi", iom.size()}}; }
    void call(decltype(::matsum_) *fn, double *const *out) const {
        fn(out[0], out[1], &en, iom.data(), x0.data(), dh.data(), wb.data(), &nom, &nx);
    }
};

template <>
struct KernelCases<fitkern::Kernel::matsum> : OptionalStages {
    using Case = MatsumCase;
    static constexpr int draw_turn = 0;

    template <typename Check>
    static void at_size(Rng &rng, int nom, Check &check) {
        // 11 to 13: either side of the fewest poles (12) whose divisions the
        // vector targets issue ahead of their terms; 17, 18 and 33: the ends
        // of that loop.
        for (int nx : {0, 1, 2, 7, 11, 12, 13, 17, 18, 33}) check(Case(rng, nom, nx));
    }
    template <typename Check>
    static void every_length(Rng &rng, int n, Check &check) {
        for (int nx : {0, 1, 7}) check(Case(rng, n, nx, Draw::ordinary));
    }
    template <typename Check>
    static void flags_kept(Rng &rng, int n, Check &check) {
        check(Case(rng, n, 7, Draw::ordinary));
    }
    static std::vector<std::shared_ptr<const Case>> thread_cases(Rng &rng) {
        std::vector<std::shared_ptr<const Case>> cases;
        for (auto [nom, nx] : {std::pair{1, 1}, {7, 33}, {33, 7}, {17, 200}, {1000, 64}})
            cases.push_back(std::make_shared<const Case>(rng, nom, nx));
        return cases;
    }
};

// ---- kramskron --------------------------------------------------------------

// nx >= 1.
struct KramskronCase {
    int nom, nx;
    GuardedArray om, f0, wb, x0, dhx;
    double en = 0.0;

    KramskronCase(Rng &rng, int nom_, int nx_, Draw d = Draw::specials)
        : nom(nom_),
          nx(nx_),
          om(std::size_t(nom_)),
          f0(std::size_t(nom_)),
          wb(std::size_t(nx_)),
          x0(std::size_t(nx_)),
          dhx(std::size_t(nx_)) {
        std::vector<double> grid = draw(rng, d, x0.size(), -2, 2);
        std::vector<double> freq = draw(rng, d, om.size(), -3, 3);
        if (d == Draw::specials) {
            // Some frequencies sit on a grid point: a zero divisor in that lane.
            for (std::size_t i = 0; i < freq.size(); i += 5) freq[i] = grid[i % grid.size()];
        } else {
            // A grid from zero: a frequency of zero would divide by zero.
            grid[0] = 0.0;
        }
        om.fill(freq);
        f0.fill(draw(rng, d, f0.size(), -1, 1));
        wb.fill(draw(rng, d, wb.size(), -1, 1));
        x0.fill(grid);
        dhx.fill(draw(rng, d, dhx.size(), 0, 1));
    }
    std::string name() const { return "nom=" + std::to_string(nom) + " nx=" + std::to_string(nx); }
    // frc: nom complex values.
    std::vector<Output> outputs() const { return {{"", 2 * om.size()}}; }
    void call(decltype(::kramskron_) *fn, double *const *out) const {
        fn(out[0], om.data(), f0.data(), wb.data(), x0.data(), dhx.data(), &en, &nom, &nx);
    }
};

template <>
struct KernelCases<fitkern::Kernel::kramskron> : OptionalStages {
    using Case = KramskronCase;
    static constexpr int draw_turn = 1;

    template <typename Check>
    static void at_size(Rng &rng, int nom, Check &check) {
        for (int nx : {1, 2, 7, 33}) check(Case(rng, nom, nx));
    }
    // A long axis on a short grid: a logarithm per element, 2^17 of them of
    // ordinary size. glibc's log on an x86-64 CPU without FMA or AVX2 rounds
    // a few in 10^5 of these one unit in the last place away from its FMA
    // build and from aarch64's, which the digest then tells apart.
    template <typename Check>
    static void long_axes(Rng &rng, const fitkern::CacheSizes &, Check &check) {
        check(Case(rng, 1 << 17, 3));
    }
    template <typename Check>
    static void every_length(Rng &rng, int n, Check &check) {
        for (int nx : {1, 2, 7}) check(Case(rng, n, nx, Draw::ordinary));
    }
    template <typename Check>
    static void flags_kept(Rng &rng, int n, Check &check) {
        check(Case(rng, n, 7, Draw::ordinary));
    }
    static std::vector<std::shared_ptr<const Case>> thread_cases(Rng &rng) {
        std::vector<std::shared_ptr<const Case>> cases;
        for (auto [nom, nx] : {std::pair{1, 1}, {9, 33}, {33, 2}, {1000, 64}})
            cases.push_back(std::make_shared<const Case>(rng, nom, nx));
        return cases;
    }
};

// ---- chi2 -------------------------------------------------------------------

struct Chi2Case {
    int nom, nal, nvary, nfix, nds;
    GuardedArray gweigh, vary, gwfix, fixed, sqmc, ifunr, ifuni, ders, expand, expand_sig;

    Chi2Case(Rng &rng, int nom_, int nal_, int nvary_, int nfix_, int nds_, Draw d = Draw::specials)
        : nom(nom_),
          nal(nal_),
          nvary(nvary_),
          nfix(nfix_),
          nds(nds_),
          gweigh(std::size_t(nvary_)),
          vary(std::size_t(nvary_)),
          gwfix(std::size_t(nfix_)),
          fixed(std::size_t(nfix_)),
          sqmc(4 * std::size_t(nom_)),
          ifunr(std::size_t(nal_) * std::size_t(nom_)),
          ifuni(ifunr.size()),
          ders(std::size_t(nal_) * std::size_t(nds_)),
          expand(std::size_t(nds_)),
          expand_sig(std::size_t(nds_)) {
        gweigh.fill(draw(rng, d, gweigh.size(), -1, 1));
        vary.fill(basis_indices(rng, nvary, nal));
        gwfix.fill(draw(rng, d, gwfix.size(), -1, 1));
        fixed.fill(basis_indices(rng, nfix, nal));
        std::vector<double> data = draw(rng, d, sqmc.size(), -1, 1);
        // A finite error scale: the first row's fourth column enters it unsquared.
        if (nom > 0) {
            data[2 * std::size_t(nom)] = 0.5;
            data[3 * std::size_t(nom)] = 0.5;
        }
        sqmc.fill(data);
        ifunr.fill(draw(rng, d, ifunr.size(), -1, 1));
        ifuni.fill(draw(rng, d, ifuni.size(), -1, 1));
        ders.fill(draw(rng, d, ders.size(), -1, 1));
        expand.fill(draw(rng, d, expand.size(), -1, 1));
        expand_sig.fill(draw(rng, d, expand_sig.size(), 0.5, 1.5));
    }
    std::string name() const {
        return "nom=" + std::to_string(nom) + " nal=" + std::to_string(nal) +
               " nvary=" + std::to_string(nvary) + " nfix=" + std::to_string(nfix) +
               " nds=" + std::to_string(nds);
    }
    std::vector<Output> outputs() const { return {{"chi,nrm,chi4", 3}}; }
    void call(decltype(::chi2_) *fn, double *const *out) const {
        double *r = out[0];
        fn(&r[0], &r[1], &r[2], gweigh.data(), vary.data(), gwfix.data(), fixed.data(), sqmc.data(),
           ifunr.data(), ifuni.data(), ders.data(), expand.data(), expand_sig.data(), &nvary, &nfix,
           &nal, &nom, &nds);
    }
};

template <>
struct KernelCases<fitkern::Kernel::chi2> {
    using Case = Chi2Case;
    static constexpr int draw_turn = 2;

    template <typename Check>
    static void at_size(Rng &rng, int nom, Check &check) {
        const int nal = rng.between(1, 40), nvary = rng.between(0, 40), nfix = rng.between(0, 40);
        check(Case(rng, nom, nal, nvary, nfix, 0));
    }
    template <typename Check>
    static void more(Rng &rng, Check &check) {
        for (int nds : lane_sizes(rng)) {
            const int nom = rng.between(1, 40), nal = rng.between(1, 40);
            const int nvary = rng.between(0, 40), nfix = rng.between(0, 40);
            check(Case(rng, nom, nal, nvary, nfix, nds));
        }
        check(Case(rng, 9, 3, 0, 0, 9));  // no entries: every model value is 0
    }
    // Long columns: the data loop passes over blocks of points only while a
    // block's columns span little of each table, so these take its other
    // passes, with every tail a vector can leave. Then both sides of each
    // bound of the plan rule on `caches`.
    template <typename Check>
    static void long_axes(Rng &rng, const fitkern::CacheSizes &caches, Check &check) {
        for (int nal : {513, 700})
            for (int nom : {1, 7, 8, 9, 15, 16, 17, 31, 33, 47})
                check(Case(rng, nom, nal, 7, 5, 3));
        plan_bounds(rng, caches, check);
    }
    // At 512 and 513 rows, on both sides of the blocking limit, and with 256
    // and 257 entries at 513 rows; the other of its two lengths is 8, whole
    // vectors on every target. A zero divided by zero in a lane past the end
    // would show in the flags.
    template <typename Check>
    static void every_length(Rng &rng, int n, Check &check) {
        check(Case(rng, 8, 40, 9, 4, n, Draw::ordinary));
        for (int nal : {40, 512, 513}) check(Case(rng, n, nal, 9, 4, 8, Draw::ordinary));
        for (int entries : {256, 257})
            check(Case(rng, n, 513, entries - 128, 128, 8, Draw::ordinary));
    }
    template <typename Check>
    static void flags_kept(Rng &rng, int n, Check &check) {
        check(Case(rng, n, 40, 9, 4, n, Draw::ordinary));
        check(Case(rng, n, 513, 129, 128, n, Draw::ordinary));
    }
    // Around the lane widths and each of the loops: blocks of points, strided
    // passes past the blocking limit, passes through rows (with their per-call
    // storage), and through rows with read hints past 6 MiB of tables.
    static std::vector<std::shared_ptr<const Case>> thread_cases(Rng &rng) {
        const auto ordinary = Draw::ordinary;
        std::vector<std::shared_ptr<const Case>> cases;
        cases.push_back(std::make_shared<const Case>(rng, 9, 3, 5, 4, 9));
        cases.push_back(std::make_shared<const Case>(rng, 33, 40, 20, 20, 12));
        cases.push_back(std::make_shared<const Case>(rng, 47, 513, 100, 100, 3, ordinary));
        cases.push_back(std::make_shared<const Case>(rng, 47, 513, 129, 128, 3, ordinary));
        cases.push_back(std::make_shared<const Case>(rng, 767, 513, 129, 128, 3, ordinary));
        return cases;
    }

private:
    // Both sides of each bound of the plan rule (the rule itself is checked
    // in test_chi2_plan), with ordinary values, so that every point's misfit
    // shows in the finite sum. nom 67 leaves tails after every vector and
    // block.
    template <typename Check>
    static void plan_bounds(Rng &rng, const fitkern::CacheSizes &caches, Check &check) {
        auto at = [&](int nom, int nal, int entries) {
            check(Case(rng, nom, nal, entries / 2, entries - entries / 2, 3, Draw::ordinary));
        };
        // Sixteen columns of nal rows fill a quarter of L1 at nal = l1d / 512
        // and all of it at l1d / 128, eight columns all of it at nal = block;
        // sixteen points are all the points below nom 32.
        for (int nal : {static_cast<int>(caches.l1d / 512), static_cast<int>(caches.l1d / 512) + 1,
                        static_cast<int>(caches.l1d / 128), static_cast<int>(caches.l1d / 128) + 1})
            for (int nom : {15, 16, 67}) at(nom, nal, 10);
        const int block = static_cast<int>(caches.l1d / 64);
        for (int nom : {31, 32}) at(nom, 2 * block, 10);
        for (int nal : {block, block + 1})
            for (int entries :
                 {nal / 4, nal / 4 + 1, nal / 3, nal / 3 + 1, nal - 1, nal, 2 * nal - 1, 2 * nal})
                at(67, nal, entries);
        // Two vectors' rows fill L1 at nal = l1d / (32 W): W = 8, 4 and 2,
        // and for eight lanes half of it (as W = 16 would), with the entries on both
        // sides of ten a row.
        for (int lanes : {16, 8, 4, 2}) {
            const int two = static_cast<int>(caches.l1d / (32 * lanes));
            for (int nal : {two, two + 1})
                for (int entries : {2 * nal, 10 * nal - 1, 10 * nal}) at(67, nal, entries);
        }
        // The entries' bounds on tables past L2 where blocks do not fit.
        const int nal = block + 200;
        const int nom = std::max(67, static_cast<int>(caches.l2 / (16 * nal)) + 3);
        for (int entries : {nal / 10, nal / 10 + 1, (nal + 3) / 4 - 1, (nal + 3) / 4,
                            (nal + 2) / 3 - 1, (nal + 2) / 3, nal - 1, nal, 2 * nal - 1, 2 * nal})
            at(nom, nal, entries);
        // Few lines of long columns: the entries on both sides of a block's
        // lines filling L1, and the columns on both sides of a quarter of L2.
        const int few = static_cast<int>(caches.l1d / 512);
        for (int entries : {few, few + 1}) at(67, nal, entries);
        const int long_column = static_cast<int>(caches.l2 / 256);
        for (int n : {long_column, long_column + 1}) at(67, n, few);
        // Tables on both sides of L2 and of an eighth, a quarter and half of
        // L3, with the entries of each branch past it.
        const int wide = 2000;
        for (std::int64_t bytes : {caches.l2, caches.l3 / 8, caches.l3 / 4, caches.l3 / 2}) {
            const int rows = static_cast<int>(bytes / (16 * wide));
            for (int n : {rows, rows + 1})
                for (int entries : {wide / 128, wide / 128 + 1, wide / 10 - 1, wide / 10, wide / 4,
                                    wide / 3 + 1, wide, 2 * wide})
                    at(n, wide, entries);
        }
        // Rows of four lanes for 4 to 23 points, and eight on either side.
        for (int n : {3, 4, 7, 8, 9, 12, 13, 20, 21, 24}) at(n, 200, 1000);
        for (int n : {4, 7})
            for (int entries : {399, 799, 800}) at(n, 200, entries);
        // Rows from a share of an entry a row on 32 rows and more: three
        // fifths while a pass's eight-lane rows fit L1, two thirds past it.
        for (int n : {31, 32}) at(67, n, (3 * n + 4) / 5);
        const int in_l1 = static_cast<int>(caches.l1d / 128);
        at(67, in_l1, (3 * in_l1 + 4) / 5);
        for (int entries : {(2 * (in_l1 + 1) + 2) / 3 - 1, (2 * (in_l1 + 1) + 2) / 3})
            at(67, in_l1 + 1, entries);
        // Gathered rows from 24 points, half the rows named on tables past L2.
        const int past_l2 = static_cast<int>(caches.l2 / (16 * 24)) + 1;
        for (int n : {23, 24})
            for (int entries : {past_l2 / 2, (past_l2 + 1) / 2}) at(n, past_l2, entries);
    }
};

// ---- every kernel -----------------------------------------------------------

#define FITKERN_TEST_DRAW_TURN(name, arity) KernelCases<fitkern::Kernel::name>::draw_turn,
inline constexpr int kDrawTurns[] = {FITKERN_KERNELS(FITKERN_TEST_DRAW_TURN)};
#undef FITKERN_TEST_DRAW_TURN

constexpr bool draw_turns_are_distinct_and_dense() {
    bool taken[fitkern::kKernelCount] = {};
    for (int turn : kDrawTurns) {
        if (turn < 0 || turn >= static_cast<int>(fitkern::kKernelCount) || taken[turn])
            return false;
        taken[turn] = true;
    }
    return true;
}
static_assert(draw_turns_are_distinct_and_dense(),
              "the kernels' draw_turn must be 0, 1, ... with no number taken twice");

// The kernels in the order of their draw_turn, each a KernelIs<kernel> to f.
template <typename F>
void each_kernel_in_draw_order(F &&f) {
    for (int turn = 0; turn < static_cast<int>(fitkern::kKernelCount); ++turn) {
#define FITKERN_TEST_IN_TURN(name, arity) \
    if (KernelCases<fitkern::Kernel::name>::draw_turn == turn) f(KernelIs<fitkern::Kernel::name>{});
        FITKERN_KERNELS(FITKERN_TEST_IN_TURN)
#undef FITKERN_TEST_IN_TURN
    }
}

}  // namespace fitkern_test

#endif
