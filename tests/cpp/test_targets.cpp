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
#include "kernel_cases.h"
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
#include <functional>
#include <memory>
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
using fitkern::Kernel;
using fitkern::KernelTable;

using fitkern_test::GuardedArray;
using fitkern_test::KernelCases;
using fitkern_test::KernelEntry;
using fitkern_test::Output;
using fitkern_test::Rng;

Rng rng(20261220);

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
// other target of the kernel that this CPU runs, the exported entry point,
// and any other way of calling the kernel (see add_variants).
template <Kernel K>
struct Subject {
    using Case = typename KernelCases<K>::Case;
    using Fn = typename KernelEntry<K>::Fn;
    struct Candidate {
        std::string name;
        std::function<void(const Case &, double *const *)> run;
    };

    Fn *scalar = nullptr;
    std::vector<Candidate> others;
    Digest digest{fitkern::kernel_name(K)};
};

Subject<Kernel::chi2>::Candidate planned_chi2(Isa isa, fitkern::Chi2PlannedFn *fn,
                                              const fitkern::Chi2Plan &plan) {
    return {std::string(fitkern::isa_name(isa)) + " plan " + fitkern::pass_name(plan.pass) + " w" +
                std::to_string(plan.width) + " u" + std::to_string(plan.unroll) +
                (plan.read_ahead ? " ahead" : ""),
            [fn, plan](const fitkern_test::Chi2Case &m, double *const *out) {
                double *r = out[0];
                fn(&plan, &r[0], &r[1], &r[2], m.gweigh.data(), m.vary.data(), m.gwfix.data(),
                   m.fixed.data(), m.sqmc.data(), m.ifunr.data(), m.ifuni.data(), m.ders.data(),
                   m.expand.data(), m.expand_sig.data(), &m.nvary, &m.nfix, &m.nal, &m.nom, &m.nds);
            }};
}

// Kernels that have other ways to be called add them here.
template <Kernel K>
void add_variants(Subject<K> &) {}

// chi2 with every plan that each target this CPU runs holds, whatever the
// rule would pick for the case.
template <>
void add_variants(Subject<Kernel::chi2> &k) {
    for (const auto &impl : fitkern::chi2_planned_targets().impl) {
        if (!fitkern::cpu_runs(impl.isa)) continue;
        fitkern::Chi2Plan plans[fitkern::kMaxPlans];
        const int n = fitkern::chi2_plans(fitkern::chi2_widths(impl.isa), plans);
        for (int p = 0; p < n; ++p) k.others.push_back(planned_chi2(impl.isa, impl.fn, plans[p]));
    }
}

template <Kernel K>
Subject<K> make_subject() {
    const KernelTable<typename Subject<K>::Fn> &table = KernelEntry<K>::targets();
    Subject<K> k;
    k.scalar = table.impl[0].fn;
    if (table.impl[0].isa != Isa::scalar) {
        std::printf("FAIL %s: the table's first entry is not the scalar target\n",
                    fitkern::kernel_name(K));
        ++failures;
    }
    if (mode != Mode::compare) return k;
    auto calling = [](typename Subject<K>::Fn *fn) {
        return [fn](const typename Subject<K>::Case &m, double *const *out) { m.call(fn, out); };
    };
    for (const auto &impl : table.impl)
        if (impl.isa != Isa::scalar && fitkern::cpu_runs(impl.isa))
            k.others.push_back({fitkern::isa_name(impl.isa), calling(impl.fn)});
    const Isa chosen = fitkern::choose(table).isa;
    k.others.push_back(
        {std::string("entry point, ") + fitkern::isa_name(chosen), calling(KernelEntry<K>::entry)});
    add_variants(k);
    return k;
}

// Made on first use, after main has read the mode.
template <Kernel K>
Subject<K> &subject() {
    static Subject<K> k = make_subject<K>();
    return k;
}

std::string label(const char *routine, const std::string &target, const std::string &case_name) {
    return std::string(routine) + "[" + target + "] " + case_name;
}

// One array for each output of a case, each ending right before an
// inaccessible page.
class Outputs {
public:
    explicit Outputs(const std::vector<Output> &shapes) {
        for (const Output &o : shapes) {
            arrays_.push_back(std::make_unique<GuardedArray>(o.size));
            pointers_.push_back(arrays_.back()->data());
        }
    }
    double *const *pointers() const { return pointers_.data(); }
    const GuardedArray &operator[](std::size_t k) const { return *arrays_[k]; }

private:
    std::vector<std::unique_ptr<GuardedArray>> arrays_;
    std::vector<double *> pointers_;
};

// A case's line names: the case's own, and its output's where it has several.
std::string output_label(const std::string &case_name, const Output &o) {
    return *o.name ? case_name + " " + o.name : case_name;
}

// The scalar target's results of a case, to the digest, and every other
// candidate's against them.
template <Kernel K>
void check_case(const typename Subject<K>::Case &m) {
    Subject<K> &k = subject<K>();
    const std::vector<Output> shapes = m.outputs();
    auto call = [&](const auto &run, const Outputs &out) {
        return flags_of([&] { run(m, out.pointers()); });
    };
    const Outputs want(shapes);
    const int flags = call([&](const auto &c, double *const *out) { c.call(k.scalar, out); }, want);
    const std::string c = m.name();
    for (std::size_t o = 0; o < shapes.size(); ++o)
        record(k.digest, output_label(c, shapes[o]), want[o].data(), shapes[o].size);
    for (const auto &t : k.others) {
        const Outputs got(shapes);
        const std::string what = label(fitkern::kernel_name(K), t.name, c);
        expect_flags(what + " flags", call(t.run, got), flags);
        for (std::size_t o = 0; o < shapes.size(); ++o)
            expect_same(output_label(what, shapes[o]), got[o].data(), want[o].data(),
                        shapes[o].size);
    }
}

// One stage of the cases: each kernel's, in their draw order, given its
// KernelCases and the check of its cases.
template <typename Stage>
void each_kernels_cases(const Stage &stage) {
    fitkern_test::each_kernel_in_draw_order([&](auto kernel) {
        constexpr Kernel K = decltype(kernel)::value;
        auto check = [](const typename Subject<K>::Case &m) { check_case<K>(m); };
        stage(KernelCases<K>{}, check);
    });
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
    if (mode == Mode::compare)
        fitkern_test::each_kernel(
            [](auto kernel) { report_choice(KernelEntry<decltype(kernel)::value>::targets()); });
    fitkern_test::each_kernel([](auto kernel) { subject<decltype(kernel)::value>(); });

    for (int n : fitkern_test::lane_sizes(rng))
        each_kernels_cases([&](auto cases, auto &check) { cases.at_size(rng, n, check); });
    each_kernels_cases([&](auto cases, auto &check) { cases.more(rng, check); });
    // A digest takes the bounds of assumed caches: its cases must be the
    // same on every machine.
    const fitkern::CacheSizes &caches =
        mode == Mode::compare ? fitkern::this_cpu_caches() : fitkern::kAssumedCaches;
    each_kernels_cases([&](auto cases, auto &check) { cases.long_axes(rng, caches, check); });

    // Every length from 0 to 70 of the axes that run in lanes, on values
    // whose scalar arithmetic raises no flag but inexact: a target's flag
    // then comes from lanes past the end, with what they hold (here a zero
    // frequency would meet a pole or a grid point at zero, and chi2 divide
    // zero by zero). Every case runs every target and variant.
    for (int n = 0; n <= 70; ++n)
        each_kernels_cases([&](auto cases, auto &check) { cases.every_length(rng, n, check); });
    // With every flag raised before the call, a call leaves them all raised.
    flags_before = kFlags;
    for (int n : {1, 5, 9, 70})
        each_kernels_cases([&](auto cases, auto &check) { cases.flags_kept(rng, n, check); });
    flags_before = 0;
    if (fp_modes() != modes) {
        std::printf("FAIL the kernels changed the floating-point control state\n");
        ++failures;
    }

    if (mode == Mode::digest) {
        fitkern_test::each_kernel([](auto kernel) {
            const Digest &d = subject<decltype(kernel)::value>().digest;
            std::printf("%s %016llx %zu\n", d.kernel, static_cast<unsigned long long>(d.hash),
                        d.count);
        });
        return failures == 0 ? 0 : 1;
    }
    if (mode == Mode::values) return failures == 0 ? 0 : 1;
    std::printf("%d checks, %d failed\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
