// Times every target of every kernel that this CPU supports, the targets
// interleaved in rounds, and probes the CPU's double-precision division
// throughput at every vector width, alone and with matsum's and kramskron's
// operations around each division (division_probe.h), in the same rounds as
// those kernels' large cases, and one thread's memory read bandwidth, for
// the benchmark harness (benchmarks/harness/native.py). Prints one JSON
// object on stdout.
//
//   bench_kernels [--quick] [ROUTINE...]    (matsum, kramskron, chi2; default all)
#include "../../tests/cpp/kernel_tables.h"
#include "chi2_inputs.h"
#include "division_probe.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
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

// ns of `batch` calls of contender i, run by call(i).
template <typename Call>
double batch_ns(Call &call, std::size_t i, long batch) {
    const auto t0 = Clock::now();
    for (long k = 0; k < batch; ++k) call(i);
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// ns per call of each of n contenders in each round. Every round times one
// batch of each, the order rotating from round to round, so that the
// machine's changing load falls on all of them alike. A batch is long
// enough to dwarf the clock's resolution.
template <typename Call>
Samples interleaved(std::size_t n, Call &&call) {
    std::vector<long> batch(n, 1);
    for (std::size_t i = 0; i < n; ++i)
        while (batch_ns(call, i, batch[i]) < 2e6 && batch[i] < (1L << 24)) batch[i] *= 2;
    Samples ns(n);
    for (int r = 0; r < rounds(); ++r)
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = (k + static_cast<std::size_t>(r)) % n;
            ns[i].push_back(batch_ns(call, i, batch[i]) / static_cast<double>(batch[i]));
        }
    return ns;
}

// The same for the targets of one kernel, call(fn) calling one of them.
template <typename Fn, typename F>
Samples interleaved_ns(const Targets<Fn> &targets, F &&call) {
    return interleaved(targets.size(), [&](std::size_t i) { call(targets[i]->fn); });
}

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

// One square case of matsum, nom = nx = n, its arguments made once.
struct MatsumCase {
    int n;
    std::vector<double> iom, x0, dh, wb, gr, gi;
    double en = 0.1;
    explicit MatsumCase(int size)
        : n(size),
          iom(uniform(n, 0.1, 10.0)),
          x0(uniform(n, -5.0, 5.0)),
          dh(uniform(n, 0.0, 0.1)),
          wb(uniform(n, 0.0, 1.0)),
          gr(n),
          gi(n) {}
    void operator()(MatsumFn *matsum) {
        matsum(gr.data(), gi.data(), &en, iom.data(), x0.data(), dh.data(), wb.data(), &n, &n);
    }
};

struct KramskronCase {
    int n;
    std::vector<double> om, f0, wb, x0, dhx, frc;
    double en = 0.05;
    explicit KramskronCase(int size)
        : n(size),
          om(uniform(n, -5.0, 5.0)),
          f0(uniform(n, 0.0, 1.0)),
          wb(uniform(n, 0.0, 1.0)),
          x0(uniform(n, -6.0, 6.0)),
          dhx(uniform(n, 0.0, 0.1)),
          frc(2 * static_cast<std::size_t>(n)) {}
    void operator()(KramskronFn *kramskron) {
        kramskron(frc.data(), om.data(), f0.data(), wb.data(), x0.data(), dhx.data(), &en, &n, &n);
    }
};

Samples time_matsum(const Targets<MatsumFn> &targets, int n) {
    MatsumCase c(n);
    return interleaved_ns(targets, c);
}

Samples time_kramskron(const Targets<KramskronFn> &targets, int n) {
    KramskronCase c(n);
    return interleaved_ns(targets, c);
}

Samples time_chi2(const Targets<Chi2Fn> &targets, int nom, int nal, int nentries, int nds) {
    const fitkern_bench::Chi2Inputs c(rng, nom, nal, nentries, nds);
    double chi, nrm, chi4;
    return interleaved_ns(targets, [&](Chi2Fn *chi2) {
        c.pass([&](auto... args) { chi2(&chi, &nrm, &chi4, args...); });
    });
}

// ---- division probes, in the rounds of the large kernel cases --------------

// Every probe unit this build has, whether or not the CPU runs it.
std::vector<fitkern_probe::Probes> probe_units() {
    return {
        fitkern_probe::scalar::probes(),
#if defined(FITKERN_HAVE_X86_TARGETS)
        fitkern_probe::sse2_128::probes(),     fitkern_probe::avx2_128::probes(),
        fitkern_probe::avx512vl_128::probes(), fitkern_probe::avx2_256::probes(),
        fitkern_probe::avx512vl_256::probes(), fitkern_probe::avx512_512::probes(),
#elif defined(FITKERN_HAVE_ARM_TARGETS)
        fitkern_probe::neon_128::probes(),
#endif
    };
}

std::vector<const fitkern_probe::Probe *> runnable_probes() {
    std::vector<const fitkern_probe::Probe *> probes;
    for (const auto &unit : probe_units())
        for (std::size_t k = 0; k < unit.count; ++k)
            if (fitkern::cpu_runs(unit.probe[k].needs)) probes.push_back(&unit.probe[k]);
    return probes;
}

// The sizes of matsum and kramskron whose every target is timed in the
// probes' rounds: those at which the kernels are held to the division limit.
constexpr int kProbedSizes[] = {1000, 4000};

// One interleaved timing of every runnable probe and of every target of the
// wanted kernels at the probed sizes: a probe's rate and a kernel's in the
// same round met the same load on the machine.
struct ProbeSession {
    std::vector<const fitkern_probe::Probe *> probes;
    Samples probe_ns;  // ns per probe call, per round
    struct KernelCase {
        const char *routine;
        int n;
        fitkern::Isa isa;
    };
    std::vector<KernelCase> cases;
    Samples case_ns;
};

volatile double probe_sink;

ProbeSession run_probe_session(const Targets<MatsumFn> &matsum,
                               const Targets<KramskronFn> &kramskron) {
    ProbeSession session;
    session.probes = runnable_probes();
    std::vector<std::function<void()>> calls;
    for (const auto *p : session.probes) calls.push_back([p] { probe_sink = p->run(); });
    std::vector<std::unique_ptr<MatsumCase>> matsum_cases;
    std::vector<std::unique_ptr<KramskronCase>> kramskron_cases;
    for (int n : kProbedSizes) {
        matsum_cases.push_back(std::make_unique<MatsumCase>(n));
        for (const auto *t : matsum) {
            MatsumCase *c = matsum_cases.back().get();
            session.cases.push_back({"matsum", n, t->isa});
            calls.push_back([c, t] { (*c)(t->fn); });
        }
        kramskron_cases.push_back(std::make_unique<KramskronCase>(n));
        for (const auto *t : kramskron) {
            KramskronCase *c = kramskron_cases.back().get();
            session.cases.push_back({"kramskron", n, t->isa});
            calls.push_back([c, t] { (*c)(t->fn); });
        }
    }
    Samples ns = interleaved(calls.size(), [&](std::size_t i) { calls[i](); });
    const auto probes_end = ns.begin() + static_cast<std::ptrdiff_t>(session.probes.size());
    session.probe_ns.assign(ns.begin(), probes_end);
    session.case_ns.assign(probes_end, ns.end());
    return session;
}

// Per probe: its unit, what it mixes with division, and its rate in doubles
// per ns in each round.
void print_probes(const ProbeSession &session) {
    std::printf("  \"division_probes\": [");
    for (std::size_t i = 0; i < session.probes.size(); ++i) {
        const auto &p = *session.probes[i];
        std::printf(
            "%s\n    {\"width\": \"%s\", \"bits\": %d, \"encoding\": \"%s\", "
            "\"mix\": \"%s\", \"vectors\": %d, \"rounds_per_ns\": [",
            i ? "," : "", p.width, p.bits, p.encoding, p.mix, p.vectors);
        for (std::size_t r = 0; r < session.probe_ns[i].size(); ++r)
            std::printf("%s%.4f", r ? ", " : "", p.doubles / session.probe_ns[i][r]);
        std::printf("]}");
    }
    std::printf("\n  ],\n");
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
struct Chi2InMemory : fitkern_bench::Chi2Inputs {
    std::size_t next = 0;

    Chi2InMemory(int nom_, int nal_, int nentries, int nds_, int copies)
        : Chi2Inputs(rng, nom_, nal_, nentries, nds_, copies) {}

    void call(Chi2Fn *chi2) {
        double chi, nrm, chi4;
        pass([&](auto... args) { chi2(&chi, &nrm, &chi4, args...); }, next);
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
    std::printf(
        ",\n    \"chi2\": {\"nom\": %d, \"nal\": %d, \"nentries\": %d, \"nds\": %d, "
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

// The kernel cases of the probes' rounds, as entries like print_case's.
void print_session_cases(const ProbeSession &session) {
    for (std::size_t i = 0; i < session.cases.size(); ++i) {
        const auto &c = session.cases[i];
        std::printf(
            "%s    {\"routine\": \"%s\", \"target\": \"%s\", \"nom\": %d, \"nx\": %d, "
            "\"with_probes\": true, \"rounds_ns\": [",
            separator, c.routine, fitkern::isa_name(c.isa), c.n, c.n);
        for (std::size_t r = 0; r < session.case_ns[i].size(); ++r)
            std::printf("%s%.1f", r ? ", " : "", session.case_ns[i][r]);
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
    std::printf(
        "],\n  \"active_targets\": "
        "{\"matsum\": \"%s\", \"kramskron\": \"%s\", \"chi2\": \"%s\"},\n",
        fitkern::isa_name(fitkern::choose(fitkern::matsum_targets()).isa),
        fitkern::isa_name(fitkern::choose(fitkern::kramskron_targets()).isa),
        fitkern::isa_name(fitkern::choose(fitkern::chi2_targets()).isa));
    const Targets<MatsumFn> no_matsum;
    const Targets<KramskronFn> no_kramskron;
    const ProbeSession session = run_probe_session(wanted("matsum") ? matsum : no_matsum,
                                                   wanted("kramskron") ? kramskron : no_kramskron);
    print_probes(session);
    std::printf("  \"rounds\": %d,\n  \"kernels\": [", rounds());
    for (int n : {16, 100}) {
        if (wanted("matsum")) print_case("matsum", matsum, grid_fields(n), time_matsum(matsum, n));
        if (wanted("kramskron"))
            print_case("kramskron", kramskron, grid_fields(n), time_kramskron(kramskron, n));
    }
    print_session_cases(session);
    if (wanted("chi2"))
        for (int nom : {64, 512})
            for (int nal : {200, 2000})
                for (int nentries : {10, 100, 1000}) {
                    const std::string fields =
                        "\"nom\": " + std::to_string(nom) + ", \"nal\": " + std::to_string(nal) +
                        ", \"nentries\": " + std::to_string(nentries) + ", \"nds\": 3";
                    print_case("chi2", chi2, fields, time_chi2(chi2, nom, nal, nentries, 3));
                }
    std::printf("\n  ]");
    if (wanted("chi2")) print_memory(chi2);
    std::printf("\n}\n");
    return 0;
}
