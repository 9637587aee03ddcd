// Lanes of doubles for the instruction set this unit is compiled for, the one
// abstraction the kernel sources are written against.
//
// The build compiles every kernel source once per target, defining
// FITKERN_TARGET_NS (the target's namespace) and one FITKERN_TARGET_<NAME>.
// Everything here and in the kernels lives in that namespace, so no inline
// function compiled with one target's flags can stand in for another's at
// link time.
//
// Only + - * / and loads, stores and gathers go into lanes: they round the
// same in every lane and on every target, so a lane that runs the scalar
// order for its own output gives the scalar result bit for bit.
#ifndef FITKERN_LANES_H
#define FITKERN_LANES_H

#include <cstdint>

#if defined(FITKERN_TARGET_AVX2) || defined(FITKERN_TARGET_AVX512)
#include <immintrin.h>
#endif

#ifndef FITKERN_TARGET_NS
#error "FITKERN_TARGET_NS names the target this unit is compiled for"
#endif
#if defined(FITKERN_TARGET_AVX2) && !defined(__AVX2__)
#error "the AVX2 target needs its unit compiled with AVX2 enabled"
#endif
#if defined(FITKERN_TARGET_AVX512) && !defined(__AVX512F__)
#error "the AVX-512 target needs its unit compiled with AVX-512F enabled"
#endif

namespace fitkern {
namespace FITKERN_TARGET_NS {

inline int min_int(int a, int b) { return a < b ? a : b; }

#if defined(FITKERN_TARGET_AVX512)

// Eight doubles in a 512-bit register; tails go through write masks, so a
// partial block touches only its live elements.
struct Lanes {
    static constexpr int W = 8;
    using V = __m512d;   // GCC vector type: + - * / work lane by lane
    using I = __m512i;   // eight 64-bit element offsets
    using M = __mmask8;  // live lanes

    static M first(int n) { return static_cast<M>((1u << n) - 1u); }
    static M all() { return static_cast<M>(0xFF); }
    static V zero() { return _mm512_setzero_pd(); }
    static V set1(double x) { return _mm512_set1_pd(x); }
    static V load(const double *p, M m) { return _mm512_maskz_loadu_pd(m, p); }
    static void store(double *p, V v, M m) { _mm512_mask_storeu_pd(p, m, v); }
    static void spill(double *out, V v) { _mm512_storeu_pd(out, v); }
    // Offsets first, first + stride, ... (in elements).
    static I strided(std::int64_t first, std::int64_t s) {
        return _mm512_setr_epi64(first, first + s, first + 2 * s, first + 3 * s, first + 4 * s,
                                 first + 5 * s, first + 6 * s, first + 7 * s);
    }
    static V gather(const double *base, I offsets, M m) {
        return _mm512_mask_i64gather_pd(_mm512_setzero_pd(), m, offsets, base, 8);
    }
};

#elif defined(FITKERN_TARGET_AVX2)

// Four doubles in a 256-bit register; tails use masked loads, stores and
// gathers, which leave dead lanes' memory untouched.
struct Lanes {
    static constexpr int W = 4;
    using V = __m256d;
    using I = __m256i;
    using M = __m256i;  // all bits set in each live lane

    static M first(int n) {
        return _mm256_cmpgt_epi64(_mm256_set1_epi64x(n), _mm256_setr_epi64x(0, 1, 2, 3));
    }
    static M all() { return _mm256_set1_epi64x(-1); }
    static V zero() { return _mm256_setzero_pd(); }
    static V set1(double x) { return _mm256_set1_pd(x); }
    static V load(const double *p, M m) { return _mm256_maskload_pd(p, m); }
    static void store(double *p, V v, M m) { _mm256_maskstore_pd(p, m, v); }
    static void spill(double *out, V v) { _mm256_storeu_pd(out, v); }
    static I strided(std::int64_t first, std::int64_t stride) {
        return _mm256_setr_epi64x(first, first + stride, first + 2 * stride, first + 3 * stride);
    }
    static V gather(const double *base, I offsets, M m) {
        return _mm256_mask_i64gather_pd(_mm256_setzero_pd(), base, offsets,
                                        _mm256_castsi256_pd(m), 8);
    }
};

#else

// One lane: plain doubles, the strict-order scalar loop the other targets
// must reproduce.
struct Lanes {
    static constexpr int W = 1;
    using V = double;
    using I = std::int64_t;
    using M = bool;

    static M first(int n) { return n > 0; }
    static M all() { return true; }
    static V zero() { return 0.0; }
    static V set1(double x) { return x; }
    static V load(const double *p, M) { return *p; }
    static void store(double *p, V v, M) { *p = v; }
    static void spill(double *out, V v) { *out = v; }
    static I strided(std::int64_t first, std::int64_t) { return first; }
    static V gather(const double *base, I offset, M) { return base[offset]; }
};

#endif

}  // namespace FITKERN_TARGET_NS
}  // namespace fitkern

#endif
