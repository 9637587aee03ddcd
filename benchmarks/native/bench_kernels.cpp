// Times every target of every kernel that this CPU supports, the targets
// interleaved in rounds, and probes the CPU's peak double-precision division
// throughput, for the benchmark harness (benchmarks/harness/native.py).
// Prints one JSON object on stdout: the targets this CPU runs, narrowest
// first, the one each entry point uses, the division rates and the kernels'
// rounds.
//
//   bench_kernels [--quick] [ROUTINE...]    (matsum, kramskron, chi2; default all)
#include "../../fitkern/platform.h"
#include "../../tests/cpp/kernel_tables.h"

#if defined(FITKERN_HAVE_X86_TARGETS)
#include <immintrin.h>
#elif defined(FITKERN_HAVE_ARM_TARGETS)
#include <arm_neon.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool quick = false;
int rounds() { return quick ? 7 : 21; }

// The targets of one kernel that this CPU runs, narrowest first.
template <typename Fn>
using Targets = std::vector<const fitkern::Impl<Fn> *>;
using Samples = std::vector<std::vector<double>>;  // per target, ns per call in each round

template <typename Fn>
Targets<Fn> runnable(const fitkern::KernelTable<Fn> &table) {
    Targets<Fn> targets;
    for (const auto &impl : table.impl)
        if (fitkern::cpu_runs(impl.isa)) targets.push_back(&impl);
    return targets;
}

template <typename F, typename Fn>
double batch_ns(F &call, Fn *fn, long batch) {
    const auto t0 = Clock::now();
    for (long k = 0; k < batch; ++k) call(fn);
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// ns per call of each target in each round. Every round times one batch of
// each target, the order rotating from round to round, so that the
// machine's changing load falls on all targets alike. A batch is long enough
// to dwarf the clock's resolution.
template <typename Fn, typename F>
Samples interleaved_ns(const Targets<Fn> &targets, F &&call) {
    const std::size_t n = targets.size();
    std::vector<long> batch(n, 1);
    for (std::size_t i = 0; i < n; ++i)
        while (batch_ns(call, targets[i]->fn, batch[i]) < 2e6 && batch[i] < (1L << 24))
            batch[i] *= 2;
    Samples ns(n);
    for (int r = 0; r < rounds(); ++r)
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = (k + static_cast<std::size_t>(r)) % n;
            ns[i].push_back(batch_ns(call, targets[i]->fn, batch[i]) /
                            static_cast<double>(batch[i]));
        }
    return ns;
}

// ---- division probe --------------------------------------------------------
// Independent chains of divisions by the same divisor, one chain per register,
// so that only the divider's issue rate limits them. Each width is compiled
// for its own instruction set and run only where the CPU has it.

constexpr int kChains = 12;
constexpr long kDivRounds = 200000;
int probe_reps() { return quick ? 5 : 15; }

// Takes the first lane of every chain, so that no chain's divisions are dead.
volatile double sink;
template <typename V>
void keep_live(const V (&chains)[kChains]) {
    double sum = 0.0;
    for (const V &c : chains) {
        double lane;
        std::memcpy(&lane, &c, sizeof lane);
        sum += lane;
    }
    sink = sum;
}

// An instruction set for one function, where the compiler wants one named:
// MSVC compiles any intrinsic without.
#if defined(FITKERN_MSVC)
#define FITKERN_FUNCTION_TARGET(isa)
#else
#define FITKERN_FUNCTION_TARGET(isa) __attribute__((target(isa)))
#endif

// The body of one probe: V the register type, SET1 and DIV its intrinsics.
// A macro, since each body must be compiled inside a function that carries
// its own instruction-set attribute.
#define FITKERN_DIVIDE_CHAINS(V, SET1, DIV, LANES)                                        \
    V a[kChains];                                                                         \
    for (int c = 0; c < kChains; ++c) a[c] = SET1(1.0 + 0.001 * c);                       \
    const V b = SET1(1.0000001);                                                          \
    double best = 0.0;                                                                    \
    for (int rep = 0; rep < probe_reps(); ++rep) {                                        \
        const auto t0 = Clock::now();                                                     \
        for (long r = 0; r < kDivRounds; ++r)                                             \
            for (int c = 0; c < kChains; ++c) a[c] = DIV(a[c], b);                        \
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count(); \
        const double rate = static_cast<double>(kDivRounds) * kChains * (LANES) / ns;     \
        best = rate > best ? rate : best;                                                 \
        keep_live(a);                                                                     \
    }                                                                                     \
    return best;

inline double scalar_div(double x, double y) { return x / y; }
inline double scalar_set1(double x) { return x; }

// Not vectorised by GCC: this one measures the scalar divide. (Other
// compilers have no such function attribute and may vectorise it.)
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-vectorize")))
#endif
double divide_scalar() {
    FITKERN_DIVIDE_CHAINS(double, scalar_set1, scalar_div, 1)
}

#if defined(FITKERN_HAVE_X86_TARGETS)
double divide_sse2() { FITKERN_DIVIDE_CHAINS(__m128d, _mm_set1_pd, _mm_div_pd, 2) }
FITKERN_FUNCTION_TARGET("avx2") double divide_avx2() {
    FITKERN_DIVIDE_CHAINS(__m256d, _mm256_set1_pd, _mm256_div_pd, 4)
}
FITKERN_FUNCTION_TARGET("avx512f") double divide_avx512() {
    FITKERN_DIVIDE_CHAINS(__m512d, _mm512_set1_pd, _mm512_div_pd, 8)
}
#elif defined(FITKERN_HAVE_ARM_TARGETS)
double divide_neon() { FITKERN_DIVIDE_CHAINS(float64x2_t, vdupq_n_f64, vdivq_f64, 2) }
#endif

// ---- kernels ----------------------------------------------------------------

std::mt19937_64 rng(12345);

std::vector<double> uniform(std::size_t n, double lo, double hi) {
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<double> v(n);
    for (auto &x : v) x = u(rng);
    return v;
}

using MatsumFn = decltype(::matsum_);
using KramskronFn = decltype(::kramskron_);
using Chi2Fn = decltype(::chi2_);

Samples time_matsum(const Targets<MatsumFn> &targets, int n) {
    const auto iom = uniform(n, 0.1, 10.0), x0 = uniform(n, -5.0, 5.0);
    const auto dh = uniform(n, 0.0, 0.1), wb = uniform(n, 0.0, 1.0);
    std::vector<double> gr(n), gi(n);
    const double en = 0.1;
    return interleaved_ns(targets, [&](MatsumFn *matsum) {
        matsum(gr.data(), gi.data(), &en, iom.data(), x0.data(), dh.data(), wb.data(), &n, &n);
    });
}

Samples time_kramskron(const Targets<KramskronFn> &targets, int n) {
    const auto om = uniform(n, -5.0, 5.0), f0 = uniform(n, 0.0, 1.0);
    const auto wb = uniform(n, 0.0, 1.0), x0 = uniform(n, -6.0, 6.0), dhx = uniform(n, 0.0, 0.1);
    std::vector<double> frc(2 * static_cast<std::size_t>(n));
    const double en = 0.05;
    return interleaved_ns(targets, [&](KramskronFn *kramskron) {
        kramskron(frc.data(), om.data(), f0.data(), wb.data(), x0.data(), dhx.data(), &en, &n, &n);
    });
}

Samples time_chi2(const Targets<Chi2Fn> &targets, int nom, int nal, int nentries, int nds) {
    const int nvary = nentries / 2, nfix = nentries - nvary;
    std::uniform_int_distribution<int> basis(1, nal);
    auto indices = [&](int n) {
        std::vector<double> v(n);
        for (auto &x : v) x = basis(rng);
        return v;
    };
    const auto gweigh = uniform(nvary, 0, 1), vary = indices(nvary);
    const auto gwfix = uniform(nfix, 0, 1), fixed = indices(nfix);
    const auto sqmc = uniform(4 * static_cast<std::size_t>(nom), 0.5, 1.5);
    const auto ifunr = uniform(static_cast<std::size_t>(nal) * nom, -1, 1);
    const auto ifuni = uniform(static_cast<std::size_t>(nal) * nom, -1, 1);
    const auto ders = uniform(static_cast<std::size_t>(nal) * nds, -1, 1);
    const auto expand = uniform(nds, -1, 1), expand_sig = uniform(nds, 0.5, 1.5);
    double chi, nrm, chi4;
    return interleaved_ns(targets, [&](Chi2Fn *chi2) {
        chi2(&chi, &nrm, &chi4, gweigh.data(), vary.data(), gwfix.data(), fixed.data(), sqmc.data(),
             ifunr.data(), ifuni.data(), ders.data(), expand.data(), expand_sig.data(), &nvary,
             &nfix, &nal, &nom, &nds);
    });
}

const char *separator = "\n";

// One entry per target: the case's fields (JSON members), then its rounds.
template <typename Fn>
void print_case(const char *routine, const Targets<Fn> &targets, const std::string &fields,
                const Samples &ns) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
        std::printf("%s    {\"routine\": \"%s\", \"target\": \"%s\", %s, \"rounds_ns\": [",
                    separator, routine, fitkern::isa_name(targets[i]->isa), fields.c_str());
        for (std::size_t r = 0; r < ns[i].size(); ++r)
            std::printf("%s%.1f", r ? ", " : "", ns[i][r]);
        std::printf("]}");
        separator = ",\n";
    }
}

std::string grid_fields(int n) {
    return "\"nom\": " + std::to_string(n) + ", \"nx\": " + std::to_string(n);
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> routines;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--quick") {
            quick = true;
        } else if (arg == "matsum" || arg == "kramskron" || arg == "chi2") {
            routines.push_back(arg);
        } else {
            std::fprintf(stderr, "usage: bench_kernels [--quick] [matsum|kramskron|chi2]...\n");
            return 2;
        }
    }
    auto wanted = [&](const char *routine) {
        if (routines.empty()) return true;
        for (const auto &r : routines)
            if (r == routine) return true;
        return false;
    };
    const auto matsum = runnable(fitkern::matsum_targets());
    const auto kramskron = runnable(fitkern::kramskron_targets());
    const auto chi2 = runnable(fitkern::chi2_targets());

    std::printf("{\n  \"targets\": [");
    const char *comma = "";
    for (fitkern::Isa isa : fitkern::kBuiltTargets)
        if (fitkern::cpu_runs(isa)) {
            std::printf("%s\"%s\"", comma, fitkern::isa_name(isa));
            comma = ", ";
        }
    std::printf("],\n  \"active_targets\": "
                "{\"matsum\": \"%s\", \"kramskron\": \"%s\", \"chi2\": \"%s\"},\n",
                fitkern::isa_name(fitkern::choose(fitkern::matsum_targets()).isa),
                fitkern::isa_name(fitkern::choose(fitkern::kramskron_targets()).isa),
                fitkern::isa_name(fitkern::choose(fitkern::chi2_targets()).isa));
    // Narrowest first: the last one is the widest vector the CPU has.
    std::printf("  \"division_per_ns\": {");
    std::printf("\"scalar\": %.4f", divide_scalar());
#if defined(FITKERN_HAVE_X86_TARGETS)
    std::printf(", \"sse2\": %.4f", divide_sse2());
    if (fitkern::cpu_runs(fitkern::Isa::avx2)) std::printf(", \"avx2\": %.4f", divide_avx2());
    if (fitkern::cpu_runs(fitkern::Isa::avx512))
        std::printf(", \"avx512\": %.4f", divide_avx512());
#elif defined(FITKERN_HAVE_ARM_TARGETS)
    std::printf(", \"neon\": %.4f", divide_neon());
#endif
    std::printf("},\n  \"rounds\": %d,\n  \"kernels\": [", rounds());
    for (int n : {16, 100, 1000, 4000}) {
        if (wanted("matsum")) print_case("matsum", matsum, grid_fields(n), time_matsum(matsum, n));
        if (wanted("kramskron"))
            print_case("kramskron", kramskron, grid_fields(n), time_kramskron(kramskron, n));
    }
    if (wanted("chi2"))
        for (int nom : {64, 512})
            for (int nal : {200, 2000})
                for (int nentries : {10, 100, 1000}) {
                    const std::string fields = "\"nom\": " + std::to_string(nom) +
                                               ", \"nal\": " + std::to_string(nal) +
                                               ", \"nentries\": " + std::to_string(nentries) +
                                               ", \"nds\": 3";
                    print_case("chi2", chi2, fields, time_chi2(chi2, nom, nal, nentries, 3));
                }
    std::printf("\n  ]\n}\n");
    return 0;
}
