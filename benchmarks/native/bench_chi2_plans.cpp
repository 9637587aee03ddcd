// Times every plan of chi2's data loop (fitkern/chi2_plan.h), on every target
// this CPU runs, at a grid of sizes, in interleaved rounds, together with the
// rule: prints per size the best plan, the rule's choice on the target that
// the entry point takes and its time over the best plan's, and the exported
// entry point's (the rule's decision and the dispatch included), marking
// the sizes where either is more than 5% slower.
//
//   bench_chi2_plans [--quick] [--all] [NOM NAL ENTRIES]...
//
// Without sizes it runs its grid; --all also prints every plan's time.
#include "../../fitkern/chi2_plan.h"
#include "../../tests/cpp/kernel_tables.h"
#include "chi2_inputs.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using fitkern::Chi2Pass;
using fitkern::Chi2Plan;

bool quick = false, print_all = false;
int rounds() { return quick ? 7 : 15; }

struct Size {
    int nom, nal, entries;
};

// The grid: the cases of the benchmarks, the sizes on both sides of the
// rule's bounds (nom 16 and 128, nal 4000 where several sit), and those of
// the entries cliff (E against 4E entries); then points that end in a
// partial vector of every width, with few and many entries a row.
std::vector<Size> grid() {
    std::vector<Size> sizes;
    for (int nom : {8, 16, 64, 128, 512})
        for (int nal : {20, 200, 1000, 2000, 4000, 8000})
            for (int entries : {10, 100, 400, 1000, 4000}) sizes.push_back({nom, nal, entries});
    for (int nom : {9, 20, 100})
        for (int nal : {200, 2000})
            for (int entries : {100, 1000, 4000}) sizes.push_back({nom, nal, entries});
    return sizes;
}

// One contender: a target's planned kernel with one plan, or the entry point
// (which decides its plan by the rule, inlined, on each call).
enum class Kind { plan, entry_point };
struct Contender {
    std::string name;
    fitkern::Chi2PlannedFn *planned;
    fitkern::Isa isa;
    Chi2Plan plan;
    Kind kind = Kind::plan;
};

std::string plan_name(fitkern::Isa isa, const Chi2Plan &p) {
    std::string s = std::string(fitkern::isa_name(isa)) + " " + fitkern::pass_name(p.pass) + " w" +
                    std::to_string(p.width) + " u" + std::to_string(p.unroll);
    return p.read_ahead ? s + " ahead" : s;
}

std::vector<Contender> contenders() {
    std::vector<Contender> all;
    for (const auto &impl : fitkern::chi2_planned_targets().impl) {
        if (!fitkern::cpu_runs(impl.isa)) continue;
        Chi2Plan plans[fitkern::kMaxPlans];
        const int n = fitkern::chi2_plans(fitkern::chi2_widths(impl.isa), plans);
        for (int k = 0; k < n; ++k)
            all.push_back({plan_name(impl.isa, plans[k]), impl.fn, impl.isa, plans[k]});
    }
    return all;
}

std::mt19937_64 rng(2027);

// The plan a contender runs. Out of line, so that every plan reaches the
// kernel alike, returned in registers: copied through a vector register
// instead, the kernel's first reads of it missed store forwarding and took
// up to 0.1 us longer.
[[gnu::noinline]] Chi2Plan plan_of(const Contender &c) { return c.plan; }

struct Chi2Case : fitkern_bench::Chi2Inputs {
    double out[3] = {};

    explicit Chi2Case(const Size &s) : Chi2Inputs(rng, s.nom, s.nal, s.entries, 3) {}

    void operator()(const Contender &c) {
        if (c.kind == Kind::entry_point) {
            pass([&](auto... args) { chi2_(&out[0], &out[1], &out[2], args...); });
            return;
        }
        const Chi2Plan plan = plan_of(c);
        pass([&](auto... args) { c.planned(&plan, &out[0], &out[1], &out[2], args...); });
    }
};

double batch_ns(Chi2Case &c, const Contender &who, long batch) {
    const auto t0 = Clock::now();
    for (long k = 0; k < batch; ++k) c(who);
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// ns per call of each contender in each round, in an order drawn afresh for
// each round, so that the machine's changing load falls on all alike, and
// each batch after an untimed one of its own: what a call finds in the
// caches is much what the same call left there, as for a caller who calls
// it again. The entry point runs next to the rule's plan, before it in one
// round and after it in the next, so that the two meet the same state.
// (In a fixed order each contender followed the same other one; where the
// lines a call reads nearly fill L3, the entry point, listed after the
// gathered rows with read-ahead, took 1.5x the time of its own plan, which
// followed blocks. Even a batch of its own did not undo such a predecessor
// within a round: the second batch after one was still up to 1.4x.)
std::vector<std::vector<double>> interleaved(Chi2Case &c, const std::vector<Contender> &who,
                                             std::size_t chosen, std::size_t entry) {
    std::vector<long> batch(who.size(), 1);
    for (std::size_t i = 0; i < who.size(); ++i)
        while (batch_ns(c, who[i], batch[i]) < 1e6 && batch[i] < (1L << 22)) batch[i] *= 2;
    std::vector<std::size_t> plans;
    for (std::size_t i = 0; i < who.size(); ++i)
        if (i != entry) plans.push_back(i);
    std::vector<std::vector<double>> ns(who.size());
    for (int r = 0; r < rounds(); ++r) {
        std::shuffle(plans.begin(), plans.end(), rng);
        std::vector<std::size_t> order;
        for (const std::size_t i : plans) {
            if (i == chosen && r % 2 == 0) order.push_back(entry);
            order.push_back(i);
            if (i == chosen && r % 2 == 1) order.push_back(entry);
        }
        for (const std::size_t i : order) {
            batch_ns(c, who[i], batch[i]);
            ns[i].push_back(batch_ns(c, who[i], batch[i]) / static_cast<double>(batch[i]));
        }
    }
    return ns;
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double at = q * static_cast<double>(v.size() - 1);
    const std::size_t lo = static_cast<std::size_t>(at);
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

// Per round, a's time over b's.
std::vector<double> ratios(const std::vector<double> &a, const std::vector<double> &b) {
    std::vector<double> r(a.size());
    for (std::size_t k = 0; k < a.size(); ++k) r[k] = a[k] / b[k];
    return r;
}

bool same_plan(const Chi2Plan &a, const Chi2Plan &b) {
    return a.pass == b.pass && a.width == b.width && a.unroll == b.unroll &&
           a.read_ahead == b.read_ahead;
}

// The contender that runs the rule's plan on the entry point's target.
std::size_t rules_choice(const Size &s, const std::vector<Contender> &plans, fitkern::Isa isa) {
    const Chi2Plan chosen = fitkern::chi2_plan(
        {s.nom, s.nal, s.entries}, fitkern::this_cpu_caches(), fitkern::chi2_widths(isa));
    for (std::size_t i = 0; i < plans.size(); ++i)
        if (plans[i].isa == isa && same_plan(plans[i].plan, chosen)) return i;
    std::fprintf(stderr, "the rule chose %s, which no contender runs\n",
                 plan_name(isa, chosen).c_str());
    std::exit(1);
}

// A size is slow where the rule's plan, or the entry point that decides it on
// each call, takes more than 5% longer than the best plan.
int measure(const Size &s, const std::vector<Contender> &plans) {
    Chi2Case c(s);
    const fitkern::Isa isa = fitkern::choose(fitkern::chi2_targets()).isa;
    const std::size_t chosen = rules_choice(s, plans, isa), entry = plans.size();
    std::vector<Contender> who = plans;
    who.push_back({"entry point", nullptr, isa, {}, Kind::entry_point});
    const auto ns = interleaved(c, who, chosen, entry);
    std::size_t best = 0;
    for (std::size_t i = 0; i < entry; ++i)
        if (quantile(ns[i], 0.5) < quantile(ns[best], 0.5)) best = i;
    const auto r = ratios(ns[chosen], ns[best]), e = ratios(ns[entry], ns[best]);
    const auto own = ratios(ns[entry], ns[chosen]);
    const bool slow = quantile(r, 0.5) > 1.05 || quantile(e, 0.5) > 1.05;
    std::printf(
        "%s%4d x %5d, %5d entries: best %-30s %10.2f us; rule %-30s x%.3f [%.3f-%.3f]; "
        "entry point x%.3f [%.3f-%.3f], over its plan x%.3f [%.3f-%.3f]\n",
        slow ? "SLOW " : "     ", s.nom, s.nal, s.entries, who[best].name.c_str(),
        quantile(ns[best], 0.5) / 1e3, who[chosen].name.c_str(), quantile(r, 0.5),
        quantile(r, 0.25), quantile(r, 0.75), quantile(e, 0.5), quantile(e, 0.25),
        quantile(e, 0.75), quantile(own, 0.5), quantile(own, 0.25), quantile(own, 0.75));
    if (print_all)
        for (std::size_t i = 0; i < entry; ++i)
            std::printf("        %-32s %10.2f us  x%.3f\n", who[i].name.c_str(),
                        quantile(ns[i], 0.5) / 1e3, quantile(ratios(ns[i], ns[best]), 0.5));
    std::fflush(stdout);
    return slow ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<Size> sizes;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[a], "--all") == 0) {
            print_all = true;
        } else if (a + 2 < argc) {
            sizes.push_back({std::atoi(argv[a]), std::atoi(argv[a + 1]), std::atoi(argv[a + 2])});
            a += 2;
        } else {
            std::fprintf(stderr,
                         "usage: bench_chi2_plans [--quick] [--all] [NOM NAL ENTRIES]...\n");
            return 2;
        }
    }
    if (sizes.empty()) sizes = grid();
    const fitkern::CacheSizes &caches = fitkern::this_cpu_caches();
    std::printf(
        "caches: L1d %lld KiB, L2 %lld KiB, L3 %lld KiB; entry point target %s; "
        "median of %d interleaved rounds, [quartiles] of the per-round ratio\n",
        static_cast<long long>(caches.l1d >> 10), static_cast<long long>(caches.l2 >> 10),
        static_cast<long long>(caches.l3 >> 10),
        fitkern::isa_name(fitkern::choose(fitkern::chi2_targets()).isa), rounds());
    const std::vector<Contender> plans = contenders();
    int slow = 0;
    for (const Size &s : sizes) slow += measure(s, plans);
    std::printf("%d of %zu sizes where the rule's choice is more than 5%% slower than the best\n",
                slow, sizes.size());
    return 0;
}
