// Runs every target of every kernel that this CPU supports at extents just below
// 2^31, on arrays of 16 to 64 GiB that are a few MiB of memory mapped over and
// over. Too slow for every run: skips unless FITKERN_HUGE_EXTENTS=1.
//
//   test_huge_extents [kernel|case]...   (every case of the kernels named,
//                                        or the cases named; all if none)
//
// Each kernel's cases are its HugeCases below; ctest runs one test a kernel
// of fitkern/kernel_list.h, and a kernel without its cases does not compile.
#include "kernel_tables.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using fitkern::Kernel;
using fitkern_test::KernelEntry;
using Chi2Fn = decltype(::chi2_);
using MatsumFn = decltype(::matsum_);
using KramskronFn = decltype(::kramskron_);
template <typename Fn>
using Impl = fitkern::Impl<Fn>;

constexpr int kSkipped = 77;  // the tests' SKIP_RETURN_CODE

// INT32_MAX ends in a partial vector on every target; 2^31 - 16 ends on a
// whole unrolled block on every target (no block is longer than 16).
constexpr int kExtents[] = {INT32_MAX, INT32_MAX - 15};

// Every input repeats every kPeriod elements, so the first kPeriod elements
// of a huge array form a small array with the same values. The expected
// values come from calls on such a period: whole blocks on every target, so
// that no tail path of a kernel checks itself.
constexpr int kPeriod = 64;
// The memory behind one copy. Small, yet the 64 GiB of sqmc take only 16384
// copies, well inside the kernel's default of 65530 mappings per process.
constexpr std::size_t kCopyBytes = std::size_t{4} << 20;
constexpr std::size_t kCopyDoubles = kCopyBytes / sizeof(double);
// A copy then repeats whole periods even for frc, two doubles per element:
// the elements whose outputs land in one slot of memory have equal inputs.
static_assert(kCopyDoubles % (2 * std::size_t{kPeriod}) == 0,
              "a copy must hold whole periods of frc");

[[noreturn]] void setup_failed(const char *what) {
    std::perror(what);
    std::exit(2);
}

// n doubles laid over copies of a memfd, side by side, the last element right
// before a PROT_NONE page. The first and the last copy each map a part of the
// memfd of their own and all copies between share a third, so the outputs at
// both ends are written once each, by the elements there alone.
class RepeatedArray {
public:
    explicit RepeatedArray(std::size_t n) {
        const std::size_t bytes = n * sizeof(double);
        copies_ = bytes / kCopyBytes + (bytes % kCopyBytes != 0);
        span_ = copies_ * kCopyBytes + static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void *base =
            mmap(nullptr, span_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) setup_failed("mmap (reserve)");
        base_ = static_cast<char *>(base);
        fd_ = memfd_create("fitkern-huge-extents", MFD_CLOEXEC);
        if (fd_ < 0) setup_failed("memfd_create");
        if (ftruncate(fd_, static_cast<off_t>(kParts * kCopyBytes)) != 0) setup_failed("ftruncate");
        for (std::size_t k = 0; k < copies_; ++k) map_copy(k);
        start_ = copies_ * kCopyDoubles - n;
        data_ = reinterpret_cast<double *>(base_) + start_;
    }
    RepeatedArray(const RepeatedArray &) = delete;
    RepeatedArray &operator=(const RepeatedArray &) = delete;
    ~RepeatedArray() {
        munmap(base_, span_);
        close(fd_);
    }

    double *data() const { return data_; }
    // Where element i falls in a pattern given to fill.
    std::size_t phase(std::size_t i) const { return (start_ + i) % kPeriod; }

    // Every part of the memfd holds the pattern (kPeriod values) over and over.
    void fill(const std::vector<double> &pattern) {
        void *view = mmap(nullptr, kParts * kCopyBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (view == MAP_FAILED) setup_failed("mmap (fill)");
        double *slots = static_cast<double *>(view);
        for (std::size_t s = 0; s < kParts * kCopyDoubles; ++s) slots[s] = pattern[s % kPeriod];
        munmap(view, kParts * kCopyBytes);
    }

private:
    static constexpr std::size_t kParts = 3;  // first copy, the ones between, last copy

    void map_copy(std::size_t k) {
        const std::size_t part = k == 0 ? 0 : k + 1 == copies_ ? 2 : 1;
        void *at = mmap(base_ + k * kCopyBytes, kCopyBytes, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_FIXED, fd_, static_cast<off_t>(part * kCopyBytes));
        if (at == MAP_FAILED) setup_failed("mmap (copy)");
    }

    std::size_t copies_ = 0, span_ = 0, start_ = 0;
    char *base_ = nullptr;
    double *data_ = nullptr;
    int fd_ = -1;
};

int failures = 0, checks = 0;

bool same(double a, double b) {
    std::uint64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

void expect_same(const std::string &what, double got, double want) {
    ++checks;
    if (same(got, want)) return;
    ++failures;
    std::printf("FAIL %s: %.17g, expected %.17g\n", what.c_str(), got, want);
}

// Element d of an output of n doubles must be want[d % want.size()], over the
// first and the last copy's worth of elements.
void expect_repeats(const std::string &what, const double *got, std::size_t n,
                    const std::vector<double> &want) {
    ++checks;
    const std::size_t edge = n < kCopyDoubles ? n : kCopyDoubles;
    auto mismatch = [&](std::size_t from, std::size_t to) {
        for (std::size_t d = from; d < to; ++d) {
            if (same(got[d], want[d % want.size()])) continue;
            std::printf("FAIL %s: element %zu of %zu is %.17g, expected %.17g\n", what.c_str(), d,
                        n, got[d], want[d % want.size()]);
            return true;
        }
        return false;
    };
    if (mismatch(0, edge) || mismatch(n - edge, n)) ++failures;
}

// Not a value any kernel here computes: marks output slots never written.
const double kUnwritten = std::numeric_limits<double>::quiet_NaN();

std::mt19937_64 rng(20270131);

std::vector<double> uniform_pattern(double lo, double hi) {
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<double> v(kPeriod);
    for (auto &x : v) x = u(rng);
    return v;
}

std::vector<double> pattern_of(const std::vector<double> &choices) {
    std::uniform_int_distribution<std::size_t> pick(0, choices.size() - 1);
    std::vector<double> v(kPeriod);
    for (auto &x : v) x = choices[pick(rng)];
    return v;
}

std::vector<double> first(const RepeatedArray &a, std::size_t n) {
    return std::vector<double>(a.data(), a.data() + n);
}

template <typename Fn>
std::string label(const char *routine, const Impl<Fn> &t, const char *extent, int n) {
    return std::string(routine) + "[" + fitkern::isa_name(t.isa) + "] " + extent + "=" +
           std::to_string(n);
}

void check_matsum(const Impl<MatsumFn> &t, int nom) {
    const int nx = 1, small = kPeriod;
    const double en = 0.25, x0 = -0.5, dh = 0.75, wb = 1.25;
    RepeatedArray iom(nom), gr(nom), gi(nom);
    iom.fill(uniform_pattern(0.5, 3.0));
    gr.fill(std::vector<double>(kPeriod, kUnwritten));
    gi.fill(std::vector<double>(kPeriod, kUnwritten));
    t.fn(gr.data(), gi.data(), &en, iom.data(), &x0, &dh, &wb, &nom, &nx);
    std::vector<double> iom_small = first(iom, small), gr_small(small), gi_small(small);
    t.fn(gr_small.data(), gi_small.data(), &en, iom_small.data(), &x0, &dh, &wb, &small, &nx);
    expect_repeats(label("matsum", t, "nom", nom) + " gr", gr.data(), nom, gr_small);
    expect_repeats(label("matsum", t, "nom", nom) + " gi", gi.data(), nom, gi_small);
}

void check_kramskron(const Impl<KramskronFn> &t, int nom) {
    const int nx = 1, small = kPeriod;
    const double en = 0.25, wb = 1.25, x0 = -0.5, dhx = 0.75;
    const std::size_t parts = 2 * static_cast<std::size_t>(nom);
    RepeatedArray om(nom), f0(nom), frc(parts);
    om.fill(uniform_pattern(0.5, 3.0));
    f0.fill(uniform_pattern(-1.0, 1.0));
    frc.fill(std::vector<double>(kPeriod, kUnwritten));
    t.fn(frc.data(), om.data(), f0.data(), &wb, &x0, &dhx, &en, &nom, &nx);
    std::vector<double> om_small = first(om, small), f0_small = first(f0, small),
                        frc_small(2 * small);
    t.fn(frc_small.data(), om_small.data(), f0_small.data(), &wb, &x0, &dhx, &en, &small, &nx);
    expect_repeats(label("kramskron", t, "nom", nom), frc.data(), parts, frc_small);
}

// The huge sum of each chi2 case (chi over nom points, chi4 over nds
// quantities) adds terms that are multiples of 1/16 below 64: every partial
// sum is exact and the total does not depend on the order, so that of n terms
// is the sum of one period times the whole periods in n, plus the sum of the
// rest. The values in the huge arrays keep the terms so: the model is 1.5
// times a small integer (weights 1 and 0.5 on basis row 1), data, expansion
// values and errors are 1 or 2, and the error scale is 1.
struct Chi2Model {
    int nvary = 1, nfix = 1, nal = 1;
    double gweigh = 1.0, vary = 1.0, gwfix = 0.5, fixed = 1.0;
};

const std::vector<double> kSmallIntegers = {-2, -1, 0, 1, 2, 3};
const std::vector<double> kOneOrTwo = {1, 2};

struct Chi2Result {
    double chi, nrm, chi4;
};

struct Chi2Data {
    const double *sqmc, *ifunr, *ifuni;
    int nom;
};

struct Chi2Expansion {
    const double *ders, *expand, *expand_sig;
    int nds;
};

Chi2Result call_chi2(const Impl<Chi2Fn> &t, const Chi2Model &m, const Chi2Data &d,
                     const Chi2Expansion &e) {
    Chi2Result r{};
    t.fn(&r.chi, &r.nrm, &r.chi4, &m.gweigh, &m.vary, &m.gwfix, &m.fixed, d.sqmc, d.ifunr, d.ifuni,
         e.ders, e.expand, e.expand_sig, &m.nvary, &m.nfix, &m.nal, &d.nom, &e.nds);
    return r;
}

// A sum over fewer than kPeriod elements comes from a call on a period too,
// the elements past them padded with terms of 0: data and model 0, errors 1.

// The first n values of a, then `pad` up to kPeriod values.
std::vector<double> padded_first(const double *a, int n, double pad) {
    std::vector<double> v(kPeriod, pad);
    for (int k = 0; k < n; ++k) v[k] = a[k];
    return v;
}

// The first rows of sqmc(nom, 4), padded to kPeriod rows.
std::vector<double> padded_first_rows(const RepeatedArray &sqmc, int nom, int rows) {
    std::vector<double> v;
    for (int c = 0; c < 4; ++c) {
        const std::vector<double> column =
            padded_first(sqmc.data() + c * static_cast<std::size_t>(nom), rows, c < 2 ? 0.0 : 1.0);
        v.insert(v.end(), column.begin(), column.end());
    }
    return v;
}

// Sum of n terms from that of the first period and that of the rest.
double repeated_sum(int n, double period_sum, double rest_sum) {
    return static_cast<double>(n / kPeriod) * period_sum + rest_sum;
}

// A few data points, for the case whose expansion is the huge part.
struct SmallData {
    std::vector<double> sqmc{1, 2, -1, 2, 1, 0, 1, 2, 1, 0.5, 1.5, 1}, ifunr{0.5, -1, 2},
        ifuni{1, 0.25, -2};
    Chi2Data view() const { return {sqmc.data(), ifunr.data(), ifuni.data(), 3}; }
};

void check_chi2_data(const Impl<Chi2Fn> &t, int nom) {
    const Chi2Model m;
    RepeatedArray sqmc(4 * static_cast<std::size_t>(nom)), ifunr(nom), ifuni(nom);
    std::vector<double> data = pattern_of(kOneOrTwo);
    // Both errors of the first row are 1: an error scale of exactly 1.
    data[sqmc.phase(2 * static_cast<std::size_t>(nom))] = 1.0;
    data[sqmc.phase(3 * static_cast<std::size_t>(nom))] = 1.0;
    sqmc.fill(data);
    ifunr.fill(pattern_of(kSmallIntegers));
    ifuni.fill(pattern_of(kSmallIntegers));
    const std::vector<double> ders{3, -1}, expand{1, 2}, expand_sig{2, 1};
    const Chi2Expansion e{ders.data(), expand.data(), expand_sig.data(), 2};
    const Chi2Result got = call_chi2(t, m, {sqmc.data(), ifunr.data(), ifuni.data(), nom}, e);

    auto sums_of_first = [&](int rows) {
        const std::vector<double> s = padded_first_rows(sqmc, nom, rows),
                                  r = padded_first(ifunr.data(), rows, 0.0),
                                  i = padded_first(ifuni.data(), rows, 0.0);
        return call_chi2(t, m, {s.data(), r.data(), i.data(), kPeriod}, e);
    };
    const Chi2Result period = sums_of_first(kPeriod), rest = sums_of_first(nom % kPeriod);
    const std::string what = label("chi2", t, "nom", nom);
    expect_same(what + " chi", got.chi, repeated_sum(nom, period.chi, rest.chi));
    expect_same(what + " nrm", got.nrm, period.nrm);
    expect_same(what + " chi4", got.chi4, period.chi4);
}

void check_chi2_expansion(const Impl<Chi2Fn> &t, int nds) {
    const Chi2Model m;
    RepeatedArray ders(nds), expand(nds), expand_sig(nds);
    ders.fill(pattern_of(kSmallIntegers));
    expand.fill(pattern_of(kOneOrTwo));
    expand_sig.fill(pattern_of(kOneOrTwo));
    const SmallData d;
    const Chi2Result got =
        call_chi2(t, m, d.view(), {ders.data(), expand.data(), expand_sig.data(), nds});

    auto sums_of_first = [&](int n) {
        const std::vector<double> a = padded_first(ders.data(), n, 0.0),
                                  b = padded_first(expand.data(), n, 0.0),
                                  c = padded_first(expand_sig.data(), n, 1.0);
        return call_chi2(t, m, d.view(), {a.data(), b.data(), c.data(), kPeriod});
    };
    const Chi2Result period = sums_of_first(kPeriod), rest = sums_of_first(nds % kPeriod);
    const std::string what = label("chi2", t, "nds", nds);
    expect_same(what + " chi", got.chi, period.chi);
    expect_same(what + " nrm", got.nrm, period.nrm);
    expect_same(what + " chi4", got.chi4, repeated_sum(nds, period.chi4, rest.chi4));
}

// One case of kernel K: its name, and its check of one target at one extent.
template <Kernel K>
struct HugeCase {
    const char *name;
    void (*check)(const Impl<typename KernelEntry<K>::Fn> &, int);
};

// HugeCases<K>::cases: kernel K's cases, each named after the kernel.
template <Kernel K>
struct HugeCases {
    static_assert(
        fitkern_test::kNotGivenFor<K>,
        "every kernel of fitkern/kernel_list.h needs its HugeCases in test_huge_extents.cpp");
};

template <>
struct HugeCases<Kernel::matsum> {
    static constexpr HugeCase<Kernel::matsum> cases[] = {{"matsum", check_matsum}};
};

template <>
struct HugeCases<Kernel::kramskron> {
    static constexpr HugeCase<Kernel::kramskron> cases[] = {{"kramskron", check_kramskron}};
};

template <>
struct HugeCases<Kernel::chi2> {
    static constexpr HugeCase<Kernel::chi2> cases[] = {{"chi2-data", check_chi2_data},
                                                       {"chi2-expansion", check_chi2_expansion}};
};

// The kernel's name, or it followed by '-' and more.
constexpr bool named_after(const char *kernel, const char *name) {
    for (; *kernel; ++kernel, ++name)
        if (*kernel != *name) return false;
    return *name == '\0' || *name == '-';
}

template <Kernel K>
constexpr bool cases_named_after_their_kernel() {
    for (const auto &c : HugeCases<K>::cases)
        if (!named_after(fitkern::kernel_name(K), c.name)) return false;
    return true;
}

#define FITKERN_CHECK_HUGE_CASE_NAMES(name, arity)                \
    static_assert(cases_named_after_their_kernel<Kernel::name>(), \
                  "the huge-extent cases of " #name " must be named after it");
FITKERN_KERNELS(FITKERN_CHECK_HUGE_CASE_NAMES)
#undef FITKERN_CHECK_HUGE_CASE_NAMES

// Every target of a kernel that this CPU runs, at each extent.
template <Kernel K>
void each_target(const HugeCase<K> &c) {
    for (const auto &t : KernelEntry<K>::targets().impl) {
        if (!fitkern::cpu_runs(t.isa)) continue;
        for (int n : kExtents) {
            const auto begin = std::chrono::steady_clock::now();
            c.check(t, n);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
            std::printf("%s[%s] n=%d: %.1f s\n", c.name, fitkern::isa_name(t.isa), n, took.count());
            std::fflush(stdout);
        }
    }
}

// Whether the arguments ask for a case of the kernel: none, the kernel's
// name or the case's.
bool wanted(const char *kernel, const char *name, int argc, char **argv) {
    if (argc < 2) return true;
    for (int a = 1; a < argc; ++a)
        if (std::strcmp(argv[a], kernel) == 0 || std::strcmp(argv[a], name) == 0) return true;
    return false;
}

// Runs f(kernel's name, case) for every case of every kernel.
template <typename F>
void each_case(F &&f) {
    fitkern_test::each_kernel([&](auto kernel) {
        constexpr Kernel K = decltype(kernel)::value;
        for (const auto &c : HugeCases<K>::cases) f(fitkern::kernel_name(K), c);
    });
}

}  // namespace

int main(int argc, char **argv) {
    const char *on = std::getenv("FITKERN_HUGE_EXTENTS");
    if (on == nullptr || std::strcmp(on, "1") != 0) {
        std::printf("skipped: set FITKERN_HUGE_EXTENTS=1 to run\n");
        return kSkipped;
    }
    for (int a = 1; a < argc; ++a) {
        bool known = false;
        each_case([&](const char *kernel, const auto &c) {
            known = known || std::strcmp(argv[a], kernel) == 0 || std::strcmp(argv[a], c.name) == 0;
        });
        if (known) continue;
        std::printf("unknown case %s\n", argv[a]);
        return 2;
    }
    each_case([&](const char *kernel, const auto &c) {
        if (wanted(kernel, c.name, argc, argv)) each_target(c);
    });
    std::printf("%d checks, %d failed\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
