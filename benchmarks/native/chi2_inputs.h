// The arguments of one chi2 call drawn at random, as the benchmark probes
// time it: the entries split between the varied and the fixed list, their
// basis indices whole numbers in 1..nal, and one or more copies of the two
// tables, drawn last.
#ifndef FITKERN_BENCH_CHI2_INPUTS_H
#define FITKERN_BENCH_CHI2_INPUTS_H

#include <cstddef>
#include <random>
#include <vector>

namespace fitkern_bench {

inline std::vector<double> draw(std::mt19937_64 &rng, std::size_t n, double lo, double hi) {
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<double> v(n);
    for (auto &x : v) x = u(rng);
    return v;
}

struct Chi2Inputs {
    int nom, nal, nvary, nfix, nds;
    std::vector<double> gweigh, vary, gwfix, fixed, sqmc, ders, expand, expand_sig;
    std::vector<std::vector<double>> ifunr, ifuni;  // the tables' copies

    Chi2Inputs(std::mt19937_64 &rng, int nom_, int nal_, int entries, int nds_, int copies = 1)
        : nom(nom_), nal(nal_), nvary(entries / 2), nfix(entries - entries / 2), nds(nds_) {
        std::uniform_int_distribution<int> basis(1, nal);
        auto indices = [&](int n) {
            std::vector<double> v(n);
            for (auto &x : v) x = basis(rng);
            return v;
        };
        gweigh = draw(rng, nvary, 0, 1), vary = indices(nvary);
        gwfix = draw(rng, nfix, 0, 1), fixed = indices(nfix);
        sqmc = draw(rng, 4 * static_cast<std::size_t>(nom), 0.5, 1.5);
        ders = draw(rng, static_cast<std::size_t>(nal) * nds, -1, 1);
        expand = draw(rng, nds, -1, 1), expand_sig = draw(rng, nds, 0.5, 1.5);
        for (int c = 0; c < copies; ++c) {
            ifunr.push_back(draw(rng, static_cast<std::size_t>(nal) * nom, -1, 1));
            ifuni.push_back(draw(rng, static_cast<std::size_t>(nal) * nom, -1, 1));
        }
    }

    // Calls f with chi2_'s arguments after its three results, on the given
    // copy of the tables.
    template <typename F>
    void pass(F &&f, std::size_t copy = 0) const {
        f(gweigh.data(), vary.data(), gwfix.data(), fixed.data(), sqmc.data(), ifunr[copy].data(),
          ifuni[copy].data(), ders.data(), expand.data(), expand_sig.data(), &nvary, &nfix, &nal,
          &nom, &nds);
    }
};

}  // namespace fitkern_bench

#endif
