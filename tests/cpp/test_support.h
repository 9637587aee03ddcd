// What the C++ tests of the kernels share: arrays that end right before an
// inaccessible page, and case values from a generator that gives the same
// sequence on every build.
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

// Sizes at and around each lane width and unroll block (12: matsum's six
// two-double vectors), plus random ones.
inline std::vector<int> lane_sizes(Rng &rng) {
    std::vector<int> s = {0, 1, 2, 3};
    for (int w : {4, 8, 12, 16, 32})
        for (int d : {-1, 0, 1}) s.push_back(w + d);
    for (int k = 0; k < 6; ++k) s.push_back(rng.between(1, 200));
    return s;
}

}  // namespace fitkern_test

#endif
