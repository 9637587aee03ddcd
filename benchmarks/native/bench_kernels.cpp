// Times every target of every kernel that this CPU supports, the targets
// interleaved in rounds, and probes the CPU's peak double-precision division
// throughput and one thread's memory read bandwidth, for the benchmark
// harness (benchmarks/harness/native.py). Prints one JSON object on stdout.
//
//   bench_kernels [--quick] [ROUTINE...]    (matsum, kramskron, chi2; default all)
#include "../../fitkern/platform.h"
#include "../../tests/cpp/kernel_tables.h"

#if defined(FITKERN_HAVE_X86_TARGETS)
#include <immintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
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

// ---- memory bandwidth probe -------------------------------------------------
// One thread's read bandwidth from memory, over a buffer far larger than the
// last-level cache: streaming through it in address order, and reading whole
// cache lines in random order (what chi2 sees of its tables: lines of
// columns picked by the entries). Timed in the same rounds as chi2 on
// tables too large to stay cached between its calls, whose report is the
// bandwidth achieved over the cache lines that a call must read, as a share
// of the streaming figure of the same round.

constexpr std::size_t kLineBytes = 64;
constexpr std::size_t kLineWords = kLineBytes / sizeof(std::uint64_t);
std::size_t probe_mib() { return quick ? 256 : 512; }
constexpr std::size_t kRandomLines = std::size_t{1} << 20;  // 64 MiB read per random round

volatile std::uint64_t memory_sink;

struct MemoryProbe {
    std::vector<std::uint64_t> buffer;
    std::vector<std::uint32_t> lines;  // random line numbers, each at most once

    MemoryProbe() : buffer(probe_mib() << 17) {
        for (std::size_t k = 0; k < buffer.size(); ++k) buffer[k] = k;
        std::vector<std::uint32_t> all(buffer.size() / kLineWords);
        for (std::size_t k = 0; k < all.size(); ++k) all[k] = static_cast<std::uint32_t>(k);
        std::shuffle(all.begin(), all.end(), rng);
        lines.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kRandomLines));
    }

    // GB/s of a read of the whole buffer in address order. Integer sums,
    // which the compiler may reorder and vectorise.
    double sequential_gbs() const {
        const auto t0 = Clock::now();
        std::uint64_t sum = 0;
        for (std::uint64_t x : buffer) sum += x;
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        memory_sink = sum;
        return static_cast<double>(buffer.size() * sizeof(std::uint64_t)) / ns;
    }

    // GB/s of whole-line reads in random order; the line numbers themselves
    // are read in order and not counted.
    double random_lines_gbs() const {
        const auto t0 = Clock::now();
        std::uint64_t sum = 0;
        for (std::uint32_t line : lines) {
            const std::uint64_t *w = buffer.data() + std::size_t{line} * kLineWords;
            for (std::size_t k = 0; k < kLineWords; ++k) sum += w[k];
        }
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        memory_sink = sum;
        return static_cast<double>(lines.size() * kLineBytes) / ns;
    }
};

// Distinct cache lines of the elements base[offset] for the given offsets.
std::size_t distinct_lines(const double *base, const std::vector<std::int64_t> &offsets) {
    std::vector<std::uintptr_t> line(offsets.size());
    for (std::size_t k = 0; k < offsets.size(); ++k)
        line[k] = reinterpret_cast<std::uintptr_t>(base + offsets[k]) / kLineBytes;
    std::sort(line.begin(), line.end());
    return static_cast<std::size_t>(std::unique(line.begin(), line.end()) - line.begin());
}

std::vector<std::int64_t> every_element(std::size_t n) {
    std::vector<std::int64_t> all(n);
    for (std::size_t k = 0; k < n; ++k) all[k] = static_cast<std::int64_t>(k);
    return all;
}

// chi2 on several copies of its tables, a call on each in turn, so that
// together they exceed the last-level cache many times and a call finds
// its tables in memory.
struct Chi2InMemory {
    int nom, nal, nvary, nfix, nds;
    std::vector<double> gweigh, vary, gwfix, fixed, sqmc, ders, expand, expand_sig;
    std::vector<std::vector<double>> ifunr, ifuni;
    std::size_t next = 0;

    Chi2InMemory(int nom_, int nal_, int nentries, int nds_, int copies)
        : nom(nom_), nal(nal_), nvary(nentries / 2), nfix(nentries - nentries / 2), nds(nds_) {
        std::uniform_int_distribution<int> basis(1, nal);
        auto indices = [&](int n) {
            std::vector<double> v(n);
            for (auto &x : v) x = basis(rng);
            return v;
        };
        gweigh = uniform(nvary, 0, 1), vary = indices(nvary);
        gwfix = uniform(nfix, 0, 1), fixed = indices(nfix);
        sqmc = uniform(4 * static_cast<std::size_t>(nom), 0.5, 1.5);
        ders = uniform(static_cast<std::size_t>(nal) * nds, -1, 1);
        expand = uniform(nds, -1, 1), expand_sig = uniform(nds, 0.5, 1.5);
        for (int c = 0; c < copies; ++c) {
            ifunr.push_back(uniform(static_cast<std::size_t>(nal) * nom, -1, 1));
            ifuni.push_back(uniform(static_cast<std::size_t>(nal) * nom, -1, 1));
        }
    }

    void call(Chi2Fn *chi2) {
        double chi, nrm, chi4;
        chi2(&chi, &nrm, &chi4, gweigh.data(), vary.data(), gwfix.data(), fixed.data(),
             sqmc.data(), ifunr[next].data(), ifuni[next].data(), ders.data(), expand.data(),
             expand_sig.data(), &nvary, &nfix, &nal, &nom, &nds);
        next = (next + 1) % ifunr.size();
    }

    // Bytes of the cache lines one call reads: the lines of every point's
    // column that hold an entry's basis row, in both tables and in ders,
    // and all of the other arrays.
    std::size_t bytes_touched() const {
        std::vector<std::int64_t> rows;
        for (const auto *list : {&vary, &fixed})
            for (double x : *list) rows.push_back(static_cast<std::int64_t>(x) - 1);
        auto cells = [&](int columns) {
            std::vector<std::int64_t> offsets;
            for (int p = 0; p < columns; ++p)
                for (std::int64_t r : rows) offsets.push_back(std::int64_t{p} * nal + r);
            return offsets;
        };
        std::size_t lines = distinct_lines(ifunr[0].data(), cells(nom)) +
                            distinct_lines(ifuni[0].data(), cells(nom)) +
                            distinct_lines(ders.data(), cells(nds));
        for (const auto *a : {&gweigh, &vary, &gwfix, &fixed, &sqmc, &expand, &expand_sig})
            lines += distinct_lines(a->data(), every_element(a->size()));
        return lines * kLineBytes;
    }
};

// The probe's two figures and each chi2 target's ns per call, in the same
// rounds, the order rotating from round to round.
struct MemoryRounds {
    std::vector<double> sequential, random_lines;
    Samples chi2_ns;
};

MemoryRounds memory_rounds(const Targets<Chi2Fn> &targets, Chi2InMemory &c) {
    const MemoryProbe probe;
    const std::size_t n = targets.size();
    const long batch = 2 * static_cast<long>(c.ifunr.size());
    auto time_target = [&](std::size_t i) {
        const auto t0 = Clock::now();
        for (long k = 0; k < batch; ++k) c.call(targets[i]->fn);
        return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
               static_cast<double>(batch);
    };
    for (std::size_t i = 0; i < n; ++i) time_target(i);  // warm-up
    MemoryRounds m;
    m.chi2_ns.resize(n);
    for (int r = 0; r < rounds(); ++r)
        for (std::size_t k = 0; k < n + 2; ++k) {
            const std::size_t slot = (k + static_cast<std::size_t>(r)) % (n + 2);
            if (slot == n)
                m.sequential.push_back(probe.sequential_gbs());
            else if (slot == n + 1)
                m.random_lines.push_back(probe.random_lines_gbs());
            else
                m.chi2_ns[slot].push_back(time_target(slot));
        }
    return m;
}

void print_list(const std::vector<double> &v) {
    std::printf("[");
    for (std::size_t k = 0; k < v.size(); ++k) std::printf("%s%.2f", k ? ", " : "", v[k]);
    std::printf("]");
}

void print_memory(const Targets<Chi2Fn> &targets) {
    constexpr int nom = 512, nal = 2000, nentries = 1000, nds = 3, copies = 4;
    Chi2InMemory c(nom, nal, nentries, nds, copies);
    const MemoryRounds m = memory_rounds(targets, c);
    std::printf(",\n  \"memory\": {\"buffer_mib\": %zu, \"random_lines_per_round\": %zu,\n",
                probe_mib(), kRandomLines);
    std::printf("    \"sequential_gbs\": ");
    print_list(m.sequential);
    std::printf(",\n    \"random_lines_gbs\": ");
    print_list(m.random_lines);
    std::printf(",\n    \"chi2\": {\"nom\": %d, \"nal\": %d, \"nentries\": %d, \"nds\": %d, "
                "\"table_copies\": %d, \"bytes_touched\": %zu, \"rounds_ns\": {",
                nom, nal, nentries, nds, copies, c.bytes_touched());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        std::printf("%s\n      \"%s\": ", i ? "," : "", fitkern::isa_name(targets[i]->isa));
        print_list(m.chi2_ns[i]);
    }
    std::printf("}}}");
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

    std::printf("{\n  \"active_targets\": "
                "{\"matsum\": \"%s\", \"kramskron\": \"%s\", \"chi2\": \"%s\"},\n",
                fitkern::isa_name(fitkern::choose(fitkern::matsum_targets()).isa),
                fitkern::isa_name(fitkern::choose(fitkern::kramskron_targets()).isa),
                fitkern::isa_name(fitkern::choose(fitkern::chi2_targets()).isa));
    std::printf("  \"division_per_ns\": {");
    std::printf("\"scalar\": %.4f", divide_scalar());
#if defined(FITKERN_HAVE_X86_TARGETS)
    std::printf(", \"sse2\": %.4f", divide_sse2());
    if (fitkern::cpu_runs(fitkern::Isa::avx2)) std::printf(", \"avx2\": %.4f", divide_avx2());
    if (fitkern::cpu_runs(fitkern::Isa::avx512))
        std::printf(", \"avx512\": %.4f", divide_avx512());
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
    std::printf("\n  ]");
    if (wanted("chi2")) print_memory(chi2);
    std::printf("\n}\n");
    return 0;
}
