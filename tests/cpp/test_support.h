// What the C++ tests of the kernels share: arrays that end right before an
// inaccessible page, case values from a generator that gives the same
// sequence on every build, and each kernel's inputs for one case.
#ifndef FITKERN_TESTS_TEST_SUPPORT_H
#define FITKERN_TESTS_TEST_SUPPORT_H

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "../../fitkern/fitkern.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fitkern_test {

// n doubles whose last element is the last one before an inaccessible page.
class GuardedArray {
public:
    explicit GuardedArray(std::size_t n) : n_(n) {
        const std::size_t bytes = n * sizeof(double);
        const std::size_t page = page_size();
        span_ = (bytes + page - 1) / page * page + page;
#if defined(_WIN32)
        base_ = static_cast<char *>(
            VirtualAlloc(nullptr, span_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD previous;
        if (base_ == nullptr ||
            !VirtualProtect(base_ + span_ - page, page, PAGE_NOACCESS, &previous)) {
            std::fprintf(stderr, "VirtualAlloc failed\n");
            std::exit(2);
        }
#else
        void *base =
            mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) {
            std::perror("mmap");
            std::exit(2);
        }
        base_ = static_cast<char *>(base);
        mprotect(base_ + span_ - page, page, PROT_NONE);
#endif
        data_ = reinterpret_cast<double *>(base_ + span_ - page - bytes);
    }
    GuardedArray(const GuardedArray &) = delete;
    GuardedArray &operator=(const GuardedArray &) = delete;
    ~GuardedArray() {
#if defined(_WIN32)
        VirtualFree(base_, 0, MEM_RELEASE);
#else
        munmap(base_, span_);
#endif
    }

    double *data() { return data_; }
    const double *data() const { return data_; }
    std::size_t size() const { return n_; }
    void fill(const std::vector<double> &values) {
        if (n_) std::memcpy(data_, values.data(), n_ * sizeof(double));
    }

private:
    static std::size_t page_size() {
#if defined(_WIN32)
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return info.dwPageSize;
#else
        return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
    }

    std::size_t n_, span_ = 0;
    char *base_ = nullptr;
    double *data_ = nullptr;
};

// SplitMix64: integer steps only, the same sequence everywhere.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    // In [lo, hi): 53 random bits scaled, each operation rounded on its own.
    double uniform(double lo, double hi) {
        const double unit = static_cast<double>(next() >> 11) * 0x1.0p-53;
        return lo + (hi - lo) * unit;
    }
    // In [lo, hi].
    int between(int lo, int hi) {
        return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1));
    }

private:
    std::uint64_t state_;
};

// Mostly ordinary values, with zeros, repeats, signed zeros, subnormals and
// large magnitudes mixed in, so that special cases meet every lane position.
inline std::vector<double> values(Rng &rng, std::size_t n, double lo, double hi) {
    std::vector<double> v(n);
    for (auto &x : v) {
        x = rng.uniform(lo, hi);
        switch (rng.between(0, 31)) {
        case 0: x = 0.0; break;
        case 1: x = -0.0; break;
        case 2: x = 4.9e-320; break;
        case 3: x = x * 1e200; break;
        default: break;
        }
    }
    return v;
}

// Values without the specials: in a long sum one 1e200 among them makes the
// result infinite, whatever the other terms are.
inline std::vector<double> ordinary_values(Rng &rng, std::size_t n, double lo, double hi) {
    std::vector<double> v(n);
    for (auto &x : v) x = rng.uniform(lo, hi);
    return v;
}

// How a case's values are drawn: with the specials mixed in, or ordinary
// ones only (no zeros, subnormals or huge values).
enum class Draw { specials, ordinary };

inline std::vector<double> draw(Rng &rng, Draw d, std::size_t n, double lo, double hi) {
    return d == Draw::specials ? values(rng, n, lo, hi) : ordinary_values(rng, n, lo, hi);
}

// Basis indices in 1..nal, with a fraction that the kernel truncates away.
inline std::vector<double> basis_indices(Rng &rng, int n, int nal) {
    std::vector<double> v(static_cast<std::size_t>(n));
    for (auto &x : v) {
        const int row = rng.between(1, nal);
        x = row + rng.uniform(0.0, 0.99);
    }
    return v;
}

// The inputs of one case of each kernel, drawn in a fixed order (the order
// in which a call's arguments are evaluated differs between compilers), and
// the kernel's call on them.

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
    void call(decltype(::matsum_) *fn, double *gr, double *gi) const {
        fn(gr, gi, &en, iom.data(), x0.data(), dh.data(), wb.data(), &nom, &nx);
    }
};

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
    // frc: 2 nom doubles.
    void call(decltype(::kramskron_) *fn, double *frc) const {
        fn(frc, om.data(), f0.data(), wb.data(), x0.data(), dhx.data(), &en, &nom, &nx);
    }
};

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
    // out: chi, nrm, chi4.
    void call(decltype(::chi2_) *fn, double *out) const {
        fn(&out[0], &out[1], &out[2], gweigh.data(), vary.data(), gwfix.data(), fixed.data(),
           sqmc.data(), ifunr.data(), ifuni.data(), ders.data(), expand.data(), expand_sig.data(),
           &nvary, &nfix, &nal, &nom, &nds);
    }
};

}  // namespace fitkern_test

#endif
