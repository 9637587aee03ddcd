// Runs every target of every kernel that this CPU supports, each exported
// entry point, and chi2 with every plan of each of its targets, against the
// kernel's scalar target and requires bit-identical results and the same
// floating-point exception flags, over sizes around every lane width and
// with each array ending right before an inaccessible page, so that a read
// or write past any array's end stops the test.
//
//   test_targets             the comparison
//   test_targets --digest    only the scalar targets: one hash of their output
//                            bits per kernel, to compare across machines
//   test_targets --values    only the scalar targets: every output, in hex
//
// The cases come from a generator of its own, not <random>'s distributions,
// whose values differ between standard libraries and long double formats:
// every build makes the same cases, so that a digest of one build's scalar
// results must equal another's.
#include "../../fitkern/chi2_plan.h"
#include "kernel_tables.h"
#include "test_support.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// The flags are read around each kernel call. The kernels sit behind
// function pointers into other units, so no compiler moves their arithmetic
// across the reads; where the compiler knows the pragma, it also keeps this
// file's own arithmetic in place.
#if defined(__clang__)
#pragma STDC FENV_ACCESS ON
#elif defined(_MSC_VER)
#pragma fenv_access(on)
#endif

namespace {

using fitkern::Isa;
using fitkern::KernelTable;
using Chi2Fn = decltype(::chi2_);
using MatsumFn = decltype(::matsum_);
using KramskronFn = decltype(::kramskron_);

using fitkern_test::Chi2Case;
using fitkern_test::Draw;
using fitkern_test::GuardedArray;
using fitkern_test::KramskronCase;
using fitkern_test::MatsumCase;
using fitkern_test::Rng;

Rng rng(20261220);

// Sizes at and around each lane width and unroll block (12: matsum's six
// two-double vectors), plus random ones.
std::vector<int> sizes() {
    std::vector<int> s = {0, 1, 2, 3};
    for (int w : {4, 8, 12, 16, 32})
        for (int d : {-1, 0, 1}) s.push_back(w + d);
    for (int k = 0; k < 6; ++k) s.push_back(rng.between(1, 200));
    return s;
}

// ---- what a run does with each case's results ------------------------------

enum class Mode { compare, digest, values };
Mode mode = Mode::compare;

int failures = 0, checks = 0;

// Bit-identical, except that any NaN matches any NaN: the payload of a NaN
// carries no value.
bool same(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    std::uint64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

// The bits of a value, every NaN as one and the same (see same()).
std::uint64_t bits_of(double x) {
    if (std::isnan(x)) return 0x7FF8000000000000u;
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// FNV-1a over the 64 bits of each scalar output, least significant byte
// first, per kernel.
struct Digest {
    const char *kernel;
    std::uint64_t hash = 0xCBF29CE484222325u;
    std::size_t count = 0;

    void add(const double *x, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i, ++count) {
            const std::uint64_t b = bits_of(x[i]);
            for (int k = 0; k < 8; ++k) {
                hash ^= (b >> (8 * k)) & 0xFFu;
                hash *= 0x100000001B3u;
            }
        }
    }
};

// A kernel's scalar results for one case: to the digest, and printed in
// --values mode.
void record(Digest &digest, const std::string &what, const double *x, std::size_t n) {
    digest.add(x, n);
    if (mode != Mode::values) return;
    for (std::size_t i = 0; i < n; ++i)
        std::printf("%s %s [%zu] %016llx\n", digest.kernel, what.c_str(), i,
                    static_cast<unsigned long long>(bits_of(x[i])));
}

// The flags that a kernel may raise for its case and that each target must
// raise alike: a lane past an array's end that divides by zero shows here.
constexpr int kFlags = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW;

// Flags raised before each call: none, to see which the call raises; or all,
// to see that it clears none of its caller's.
int flags_before = 0;

template <typename Call>
int flags_of(const Call &call) {
    std::feclearexcept(FE_ALL_EXCEPT);
    if (flags_before) std::feraiseexcept(flags_before);
    call();
    return std::fetestexcept(kFlags);
}

// The floating-point control state: the rounding mode and, where this reads
// the control register, the flush-to-zero and denormals-are-zero modes.
std::uint64_t fp_modes() {
#if defined(__x86_64__) || defined(_M_X64)
    return _mm_getcsr() & ~std::uint64_t{0x3F};  // all but the status flags
#elif defined(__aarch64__) && !defined(_MSC_VER)
    std::uint64_t fpcr;
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    return fpcr;
#else
    return static_cast<std::uint64_t>(std::fegetround());
#endif
}

std::string flag_names(int flags) {
    std::string s;
    for (auto [flag, name] : {std::pair<int, const char *>{FE_INVALID, "invalid"},
                              {FE_DIVBYZERO, "divide-by-zero"},
                              {FE_OVERFLOW, "overflow"},
                              {FE_UNDERFLOW, "underflow"}})
        if (flags & flag) s += s.empty() ? name : std::string(" ") + name;
    return s.empty() ? "none" : s;
}

void expect_flags(const std::string &what, int got, int want) {
    ++checks;
    want |= flags_before;
    if (got == want) return;
    ++failures;
    std::printf("FAIL %s: raises %s, expected %s\n", what.c_str(), flag_names(got).c_str(),
                flag_names(want).c_str());
}

void expect_same(const std::string &what, const double *got, const double *want, std::size_t n) {
    ++checks;
    for (std::size_t i = 0; i < n; ++i) {
        if (same(got[i], want[i])) continue;
        ++failures;
        std::printf("FAIL %s: element %zu is %.17g, scalar gives %.17g\n", what.c_str(), i, got[i],
                    want[i]);
        return;
    }
}

// What a case's results are compared with the scalar target's from: each
// other target of the kernel that this CPU runs, and the exported entry point.
template <typename Fn>
struct Candidate {
    std::string name;
    Fn *fn;
};

template <typename Fn>
struct Kernel {
    Fn *scalar;
    std::vector<Candidate<Fn>> others;
    Digest digest;
};

template <typename Fn>
Kernel<Fn> kernel(const KernelTable<Fn> &table, Fn *entry) {
    Kernel<Fn> k{table.impl[0].fn, {}, {fitkern::kernel_name(table.kernel)}};
    if (table.impl[0].isa != Isa::scalar) {
        std::printf("FAIL %s: the table's first entry is not the scalar target\n",
                    fitkern::kernel_name(table.kernel));
        ++failures;
    }
    if (mode != Mode::compare) return k;
    for (const auto &impl : table.impl)
        if (impl.isa != Isa::scalar && fitkern::cpu_runs(impl.isa))
            k.others.push_back({fitkern::isa_name(impl.isa), impl.fn});
    const Isa chosen = fitkern::choose(table).isa;
    k.others.push_back({std::string("entry point, ") + fitkern::isa_name(chosen), entry});
    return k;
}

std::string label(const char *routine, const std::string &target, const std::string &case_name) {
    return std::string(routine) + "[" + target + "] " + case_name;
}

// ---- the kernels' cases ------------------------------------------------------

void check_matsum(Kernel<MatsumFn> &k, int nom, int nx, Draw d = Draw::specials) {
    const MatsumCase m(rng, nom, nx, d);
    auto call = [&](MatsumFn *fn, GuardedArray &gr, GuardedArray &gi) {
        return flags_of([&] { m.call(fn, gr.data(), gi.data()); });
    };
    GuardedArray rr(m.iom.size()), ri(m.iom.size());
    const int flags = call(k.scalar, rr, ri);
    const std::string c = m.name();
    record(k.digest, c + " gr", rr.data(), rr.size());
    record(k.digest, c + " gi", ri.data(), ri.size());
    for (const auto &t : k.others) {
        GuardedArray gr(m.iom.size()), gi(m.iom.size());
        expect_flags(label("matsum", t.name, c) + " flags", call(t.fn, gr, gi), flags);
        expect_same(label("matsum", t.name, c) + " gr", gr.data(), rr.data(), gr.size());
        expect_same(label("matsum", t.name, c) + " gi", gi.data(), ri.data(), gi.size());
    }
}

void check_kramskron(Kernel<KramskronFn> &k, int nom, int nx, Draw d = Draw::specials) {
    const KramskronCase m(rng, nom, nx, d);
    const std::size_t parts = 2 * m.om.size();
    auto call = [&](KramskronFn *fn, GuardedArray &frc) {
        return flags_of([&] { m.call(fn, frc.data()); });
    };
    GuardedArray ref(parts);
    const int flags = call(k.scalar, ref);
    const std::string c = m.name();
    record(k.digest, c, ref.data(), parts);
    for (const auto &t : k.others) {
        GuardedArray frc(parts);
        expect_flags(label("kramskron", t.name, c) + " flags", call(t.fn, frc), flags);
        expect_same(label("kramskron", t.name, c), frc.data(), ref.data(), parts);
    }
}

// chi2 with every plan that each target this CPU runs holds, whatever the
// rule would pick for the case.
struct PlannedChi2 {
    std::string name;
    fitkern::Chi2PlannedFn *fn;
    fitkern::Chi2Plan plan;
};

std::vector<PlannedChi2> planned_chi2() {
    std::vector<PlannedChi2> all;
    if (mode != Mode::compare) return all;
    for (const auto &impl : fitkern::chi2_planned_targets().impl) {
        if (!fitkern::cpu_runs(impl.isa)) continue;
        fitkern::Chi2Plan plans[fitkern::kMaxPlans];
        const int n = fitkern::chi2_plans(fitkern::chi2_widths(impl.isa), plans);
        for (int k = 0; k < n; ++k) {
            const fitkern::Chi2Plan &p = plans[k];
            all.push_back({std::string(fitkern::isa_name(impl.isa)) + " plan " +
                               fitkern::pass_name(p.pass) + " w" + std::to_string(p.width) + " u" +
                               std::to_string(p.unroll) + (p.read_ahead ? " ahead" : ""),
                           impl.fn, p});
        }
    }
    return all;
}

const std::vector<PlannedChi2> &every_plan() {
    static const std::vector<PlannedChi2> plans = planned_chi2();
    return plans;
}

void check_chi2(Kernel<Chi2Fn> &k, int nom, int nal, int nvary, int nfix, int nds,
                Draw d = Draw::specials) {
    const Chi2Case m(rng, nom, nal, nvary, nfix, nds, d);
    auto call = [&](Chi2Fn *fn, double (&out)[3]) { return flags_of([&] { m.call(fn, out); }); };
    double want[3];
    const int flags = call(k.scalar, want);
    const std::string c = m.name();
    record(k.digest, c + " chi,nrm,chi4", want, 3);
    for (const auto &t : k.others) {
        double got[3];
        expect_flags(label("chi2", t.name, c) + " flags", call(t.fn, got), flags);
        expect_same(label("chi2", t.name, c) + " chi,nrm,chi4", got, want, 3);
    }
    for (const auto &t : every_plan()) {
        double got[3];
        const int raised = flags_of([&] {
            t.fn(&t.plan, &got[0], &got[1], &got[2], m.gweigh.data(), m.vary.data(), m.gwfix.data(),
                 m.fixed.data(), m.sqmc.data(), m.ifunr.data(), m.ifuni.data(), m.ders.data(),
                 m.expand.data(), m.expand_sig.data(), &m.nvary, &m.nfix, &m.nal, &m.nom, &m.nds);
        });
        expect_flags(label("chi2", t.name, c) + " flags", raised, flags);
        expect_same(label("chi2", t.name, c) + " chi,nrm,chi4", got, want, 3);
    }
}

// Both sides of each bound of chi2's plan rule on this CPU's caches (the
// rule itself is checked in test_chi2_plan), for the entry point and each
// target's own choice, with ordinary values, so that every point's misfit
// shows in the finite sum. nom 67 leaves tails after every vector and
// block. A digest takes the bounds of assumed caches instead: its cases
// must be the same on every machine.
void check_chi2_plan_bounds(Kernel<Chi2Fn> &chi2) {
    const fitkern::CacheSizes &caches =
        mode == Mode::compare ? fitkern::this_cpu_caches() : fitkern::kAssumedCaches;
    auto check = [&](int nom, int nal, int entries) {
        check_chi2(chi2, nom, nal, entries / 2, entries - entries / 2, 3, Draw::ordinary);
    };
    // Sixteen columns of nal rows fill a quarter of L1 at nal = l1d / 512,
    // eight columns all of it at nal = block.
    for (int nal : {static_cast<int>(caches.l1d / 512), static_cast<int>(caches.l1d / 512) + 1})
        for (int nom : {15, 16, 67}) check(nom, nal, 10);
    const int block = static_cast<int>(caches.l1d / 64);
    for (int nal : {block, block + 1})
        for (int entries : {nal / 4, nal / 4 + 1, nal - 1, nal, 2 * nal - 1, 2 * nal})
            check(67, nal, entries);
    // The entries' bounds on tables past L2 where blocks do not fit.
    const int nal = block + 200;
    const int nom = std::max(67, static_cast<int>(caches.l2 / (16 * nal)) + 3);
    for (int entries : {nal / 10, nal / 10 + 1, (nal + 3) / 4 - 1, (nal + 3) / 4, nal - 1, nal,
                        2 * nal - 1, 2 * nal})
        check(nom, nal, entries);
    // Few lines of long columns: the entries on both sides of a block's lines
    // filling L1, and the columns on both sides of half of L2.
    const int few = static_cast<int>(caches.l1d / 512);
    for (int entries : {few, few + 1}) check(67, nal, entries);
    const int long_column = static_cast<int>(caches.l2 / 128);
    for (int n : {long_column, long_column + 1}) check(67, n, few);
    // Tables on both sides of L2 and of an eighth and a quarter of L3, with
    // the entries of each branch past it.
    const int wide = 2000;
    for (std::int64_t bytes : {caches.l2, caches.l3 / 8, caches.l3 / 4}) {
        const int at = static_cast<int>(bytes / (16 * wide));
        for (int n : {at, at + 1})
            for (int entries :
                 {wide / 128, wide / 128 + 1, wide / 10 - 1, wide / 10, wide / 4, wide, 2 * wide})
                check(n, wide, entries);
    }
}

template <typename Fn>
void report_choice(const KernelTable<Fn> &table) {
    std::printf("%s: targets on this CPU:", fitkern::kernel_name(table.kernel));
    for (const auto &impl : table.impl)
        if (fitkern::cpu_runs(impl.isa)) std::printf(" %s", fitkern::isa_name(impl.isa));
    const Isa chosen = fitkern::choose(table).isa;
    std::printf("; its entry point uses %s\n", fitkern::isa_name(chosen));
    if (!fitkern::cpu_runs(chosen)) {
        std::printf("FAIL the %s entry point uses a target this CPU cannot run\n",
                    fitkern::kernel_name(table.kernel));
        ++failures;
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--digest") == 0) {
        mode = Mode::digest;
    } else if (argc == 2 && std::strcmp(argv[1], "--values") == 0) {
        mode = Mode::values;
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: test_targets [--digest | --values]\n");
        return 2;
    }
    const std::uint64_t modes = fp_modes();
    if (mode == Mode::compare) {
        report_choice(fitkern::chi2_targets());
        report_choice(fitkern::matsum_targets());
        report_choice(fitkern::kramskron_targets());
    }
    Kernel<Chi2Fn> chi2 = kernel(fitkern::chi2_targets(), &::chi2_);
    Kernel<MatsumFn> matsum = kernel(fitkern::matsum_targets(), &::matsum_);
    Kernel<KramskronFn> kramskron = kernel(fitkern::kramskron_targets(), &::kramskron_);

    // Draws are sequenced one by one: the order in which a call's arguments
    // are evaluated differs between compilers.
    for (int nom : sizes()) {
        for (int nx : {0, 1, 2, 7, 33}) check_matsum(matsum, nom, nx);
        for (int nx : {1, 2, 7, 33}) check_kramskron(kramskron, nom, nx);
        const int nal = rng.between(1, 40), nvary = rng.between(0, 40), nfix = rng.between(0, 40);
        check_chi2(chi2, nom, nal, nvary, nfix, 0);
    }
    for (int nds : sizes()) {
        const int nom = rng.between(1, 40), nal = rng.between(1, 40);
        const int nvary = rng.between(0, 40), nfix = rng.between(0, 40);
        check_chi2(chi2, nom, nal, nvary, nfix, nds);
    }
    check_chi2(chi2, 9, 3, 0, 0, 9);  // no entries: every model value is 0
    // A long axis on a short grid: a logarithm per element, 2^17 of them of
    // ordinary size. glibc's log on an x86-64 CPU without FMA or AVX2 rounds
    // a few in 10^5 of these one unit in the last place away from its FMA
    // build and from aarch64's, which this digest then tells apart.
    check_kramskron(kramskron, 1 << 17, 3);
    // Long columns: chi2's data loop passes over blocks of points only while
    // a block's columns span little of each table, so these take its other
    // passes, with every tail a vector can leave.
    for (int nal : {513, 700})
        for (int nom : {1, 7, 8, 9, 15, 16, 17, 31, 33, 47}) check_chi2(chi2, nom, nal, 7, 5, 3);
    check_chi2_plan_bounds(chi2);

    // Every length from 0 to 70 of the axes that run in lanes, on values
    // whose scalar arithmetic raises no flag but inexact: a target's flag
    // then comes from lanes past the end, with what they hold (here a zero
    // frequency would meet a pole or a grid point at zero, and chi2 divide
    // zero by zero). chi2 also at 512 and 513 rows, on both sides of the
    // blocking limit, and with 256 and 257 entries at 513 rows (every case
    // runs every plan besides the rule's); the other of its two lengths is
    // 8, whole vectors on every target.
    for (int n = 0; n <= 70; ++n) {
        for (int nx : {0, 1, 7}) check_matsum(matsum, n, nx, Draw::ordinary);
        for (int nx : {1, 2, 7}) check_kramskron(kramskron, n, nx, Draw::ordinary);
        check_chi2(chi2, 8, 40, 9, 4, n, Draw::ordinary);
        for (int nal : {40, 512, 513}) check_chi2(chi2, n, nal, 9, 4, 8, Draw::ordinary);
        for (int entries : {256, 257})
            check_chi2(chi2, n, 513, entries - 128, 128, 8, Draw::ordinary);
    }
    // With every flag raised before the call, a call leaves them all raised.
    flags_before = kFlags;
    for (int n : {1, 5, 9, 70}) {
        check_matsum(matsum, n, 7, Draw::ordinary);
        check_kramskron(kramskron, n, 7, Draw::ordinary);
        check_chi2(chi2, n, 40, 9, 4, n, Draw::ordinary);
        check_chi2(chi2, n, 513, 129, 128, n, Draw::ordinary);
    }
    flags_before = 0;
    if (fp_modes() != modes) {
        std::printf("FAIL the kernels changed the floating-point control state\n");
        ++failures;
    }

    if (mode == Mode::digest) {
        for (const Digest *d : {&chi2.digest, &matsum.digest, &kramskron.digest})
            std::printf("%s %016llx %zu\n", d->kernel, static_cast<unsigned long long>(d->hash),
                        d->count);
        return failures == 0 ? 0 : 1;
    }
    if (mode == Mode::values) return failures == 0 ? 0 : 1;
    std::printf("%d checks, %d failed\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
