// Lanes of doubles for the instruction set this unit is compiled for, the one
// abstraction the kernel sources are written against.
//
// The build compiles every kernel source once per target, defining
// FITKERN_TARGET_NS (the target's namespace) and one FITKERN_TARGET_<NAME>.
// Everything here and in the kernels lives in that namespace, so no inline
// function compiled with one target's flags can stand in for another's at
// link time.
//
// Only + - * / and loads and stores go into lanes: they round the
// same in every lane and on every target, so a lane that runs the scalar
// order for its own output gives the scalar result bit for bit.
//
// A partial vector's dead lanes (those past an array's end) load the first
// element again, so its first lane must be live. A dead lane then repeats
// the arithmetic of a live one and raises no floating-point exception flag
// that the scalar arithmetic does not raise for the same element; lanes of
// zeros would divide 0 by 0, or by a pole or a grid point at zero, and
// leave the invalid or divide-by-zero flag for the caller to find.
#ifndef FITKERN_LANES_H
#define FITKERN_LANES_H

#include "compiler.h"

#include <cstdint>

#if defined(FITKERN_TARGET_AVX2) || defined(FITKERN_TARGET_AVX512) || \
    defined(FITKERN_TARGET_AVX512VL128)
#include <immintrin.h>
#elif defined(FITKERN_TARGET_NEON)
#include <arm_neon.h>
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
// 32-bit Arm's NEON has no vectors of doubles; AArch64's Advanced SIMD does.
#if defined(FITKERN_TARGET_NEON) && !defined(__aarch64__) && !defined(_M_ARM64)
#error "the NEON target is built for AArch64 only"
#endif
#if defined(FITKERN_TARGET_AVX512VL128) && !(defined(__AVX512F__) && defined(__AVX512VL__))
#error "the 128-bit AVX-512VL target needs its unit compiled with AVX-512F and VL enabled"
#endif

namespace fitkern {
namespace FITKERN_TARGET_NS {

// GCC and Clang give their vector types + - * / lane by lane; MSVC's are
// unions without operators, so its units get these, one instruction each.
#if defined(FITKERN_MSVC) && (defined(FITKERN_TARGET_AVX2) || defined(FITKERN_TARGET_AVX512) || \
                              defined(FITKERN_TARGET_AVX512VL128) || defined(FITKERN_TARGET_NEON))
#define FITKERN_LANE_OPERATORS(V, add, sub, mul, div)  \
    inline V operator+(V a, V b) { return add(a, b); } \
    inline V operator-(V a, V b) { return sub(a, b); } \
    inline V operator*(V a, V b) { return mul(a, b); } \
    inline V operator/(V a, V b) { return div(a, b); }
#if defined(FITKERN_TARGET_AVX512)
FITKERN_LANE_OPERATORS(__m512d, _mm512_add_pd, _mm512_sub_pd, _mm512_mul_pd, _mm512_div_pd)
#elif defined(FITKERN_TARGET_AVX512VL128)
FITKERN_LANE_OPERATORS(__m128d, _mm_add_pd, _mm_sub_pd, _mm_mul_pd, _mm_div_pd)
#elif defined(FITKERN_TARGET_NEON)
FITKERN_LANE_OPERATORS(float64x2_t, vaddq_f64, vsubq_f64, vmulq_f64, vdivq_f64)
#endif
#if defined(FITKERN_TARGET_AVX2) || defined(FITKERN_TARGET_AVX512)
FITKERN_LANE_OPERATORS(__m256d, _mm256_add_pd, _mm256_sub_pd, _mm256_mul_pd, _mm256_div_pd)
#endif
#undef FITKERN_LANE_OPERATORS
#endif

#if defined(FITKERN_TARGET_AVX512)

// Eight doubles in a 512-bit register; tails go through write masks, so a
// partial block touches only its live elements (and its first again).
struct Lanes {
    static constexpr int W = 8;
    static constexpr int registers = 32;  // vector registers, for the kernels' unrolling
    using V = __m512d;
    using M = __mmask8;  // live lanes

    static M first(int n) { return static_cast<M>((1u << n) - 1u); }
    static M all() { return static_cast<M>(0xFF); }
    static V zero() { return _mm512_setzero_pd(); }
    static V set1(double x) { return _mm512_set1_pd(x); }
    static V broadcast(const double *p) { return set1(*p); }
    static V load(const double *p, M m) {
        if (m == all()) return _mm512_loadu_pd(p);
        return _mm512_mask_loadu_pd(_mm512_set1_pd(p[0]), m, p);
    }
    static void store(double *p, V v, M m) { _mm512_mask_storeu_pd(p, m, v); }
    static void spill(double *out, V v) { _mm512_storeu_pd(out, v); }
    // Elements p[0], p[s], p[2s], ...: plain loads, one per live lane.
    // Gather instructions measured slower (on Skylake-SP) than loads
    // assembled in registers, so these never use them.
    static V load_strided(const double *p, std::int64_t s, M m) {
        if (m == all())
            return _mm512_setr_pd(p[0], p[s], p[2 * s], p[3 * s], p[4 * s], p[5 * s], p[6 * s],
                                  p[7 * s]);
        return partial_strided(p, s, m);
    }

    // The W x W block p[t*s + k] (t, k < W), each of its W runs of W
    // elements read whole, written to out[k*W + t]: out's vector k holds
    // element k of every run.
    static void transpose(const double *p, std::int64_t s, double *out) {
        // The zero-masking forms with every lane live: GCC 12 warns of an
        // uninitialised variable inside the plain forms.
        V r[W], t[W], u[W];
        for (int k = 0; k < W; ++k) r[k] = _mm512_loadu_pd(p + k * s);
        for (int k = 0; k < W; k += 2) {
            t[k] = _mm512_maskz_unpacklo_pd(all(), r[k], r[k + 1]);
            t[k + 1] = _mm512_maskz_unpackhi_pd(all(), r[k], r[k + 1]);
        }
        for (int k = 0; k < W; k += 4)
            for (int h = 0; h < 2; ++h) {
                u[k + 2 * h] = _mm512_maskz_shuffle_f64x2(all(), t[k + h], t[k + h + 2], 0x88);
                u[k + 2 * h + 1] = _mm512_maskz_shuffle_f64x2(all(), t[k + h], t[k + h + 2], 0xDD);
            }
        // u[0..3] hold pairs of runs 0-3, u[4..7] of runs 4-7: elements
        // {0, 4}, {2, 6}, {1, 5} and {3, 7} of each.
        constexpr int element[4] = {0, 2, 1, 3};
        for (int k = 0; k < 4; ++k) {
            _mm512_storeu_pd(out + element[k] * W,
                             _mm512_maskz_shuffle_f64x2(all(), u[k], u[k + 4], 0x88));
            _mm512_storeu_pd(out + (element[k] + 4) * W,
                             _mm512_maskz_shuffle_f64x2(all(), u[k], u[k + 4], 0xDD));
        }
    }

private:
    // In registers, as a full vector: through memory, the load waited for
    // its elements' stores (see Lanes256::load_strided).
    static V partial_strided(const double *p, std::int64_t s, M m) {
        const auto at = [&](int t) { return p[m & (1u << t) ? t * s : 0]; };
        return _mm512_setr_pd(p[0], at(1), at(2), at(3), at(4), at(5), at(6), at(7));
    }
};

#elif defined(FITKERN_TARGET_AVX512VL128)

// Two doubles in a 128-bit register, encoded as AVX-512VL: the compiler has
// all 32 vector registers (xmm16-31 need the EVEX encoding), and a tail goes
// through a write mask as on the 512-bit target.
struct Lanes {
    static constexpr int W = 2;
    static constexpr int registers = 32;  // vector registers, for the kernels' unrolling
    using V = __m128d;
    using M = __mmask8;  // live lanes

    static M first(int n) { return static_cast<M>((1u << n) - 1u); }
    static M all() { return static_cast<M>(0x3); }
    static V zero() { return _mm_setzero_pd(); }
    static V set1(double x) { return _mm_set1_pd(x); }
    // *p in both lanes, as a 64-bit integer broadcast: compilers make
    // _mm_set1_pd(*p) a vmovddup from memory, whose EVEX form (into
    // xmm16-31) Bochs's emulated AVX-512 reads as 16 bytes, faulting where
    // *p is an array's last double before an inaccessible page.
    static V broadcast(const double *p) {
        return _mm_castsi128_pd(
            _mm_broadcastq_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
    }
    static V load(const double *p, M m) {
        if (m == all()) return _mm_loadu_pd(p);
        return _mm_mask_loadu_pd(broadcast(p), m, p);
    }
    static void store(double *p, V v, M m) { _mm_mask_storeu_pd(p, m, v); }
    static void spill(double *out, V v) { _mm_storeu_pd(out, v); }
    // Elements p[0] and p[s]: plain loads, one per live lane.
    static V load_strided(const double *p, std::int64_t s, M m) {
        if (m == all()) return _mm_setr_pd(p[0], p[s]);
        return broadcast(p);  // the first lane alone live
    }
};

#endif

#if defined(FITKERN_TARGET_AVX2) || defined(FITKERN_TARGET_AVX512)

// Four doubles in a 256-bit register; the AVX2 target's lanes, and the
// AVX-512 target's where a kernel finds them faster. A tail goes through a
// buffer on the stack, element by element, so that nothing past the live
// elements is addressed at all (AVX's masked moves address the whole vector
// and may need a microcode assist where it crosses a page).
struct Lanes256 {
    static constexpr int W = 4;
    static constexpr int registers = 16;  // vector registers, for the kernels' unrolling
    using V = __m256d;
    using M = int;  // number of live lanes, from the first

    static M first(int n) { return n; }
    static M all() { return W; }
    static V zero() { return _mm256_setzero_pd(); }
    static V set1(double x) { return _mm256_set1_pd(x); }
    static V broadcast(const double *p) { return set1(*p); }
    static V load(const double *p, M n) {
        if (n == W) return _mm256_loadu_pd(p);
        return load_strided(p, 1, n);
    }
    static void store(double *p, V v, M n) {
        if (n == W) return _mm256_storeu_pd(p, v);
        alignas(32) double lanes[W];
        _mm256_store_pd(lanes, v);
        for (int t = 0; t < n; ++t) p[t] = lanes[t];
    }
    static void spill(double *out, V v) { _mm256_storeu_pd(out, v); }
    // Elements p[0], p[s], p[2s], ...: plain loads, one per live lane. A
    // partial vector is assembled in registers, as a full one: one filled
    // through memory made each load wait for its elements' stores, which the
    // CPU cannot forward to a wider load (on Zen 5 a partial vector of
    // points took 3.6x the time of the block of full ones beside it).
    static V load_strided(const double *p, std::int64_t s, M n) {
        if (n == W) return _mm256_setr_pd(p[0], p[s], p[2 * s], p[3 * s]);
        return _mm256_setr_pd(p[0], p[n > 1 ? s : 0], p[n > 2 ? 2 * s : 0], p[0]);
    }
    // The W x W block p[t*s + k] (t, k < W), each of its W runs of W
    // elements read whole, written to out[k*W + t]: out's vector k holds
    // element k of every run.
    static void transpose(const double *p, std::int64_t s, double *out) {
        const V r0 = _mm256_loadu_pd(p), r1 = _mm256_loadu_pd(p + s);
        const V r2 = _mm256_loadu_pd(p + 2 * s), r3 = _mm256_loadu_pd(p + 3 * s);
        const V t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
        const V t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
        _mm256_storeu_pd(out, _mm256_permute2f128_pd(t0, t2, 0x20));
        _mm256_storeu_pd(out + W, _mm256_permute2f128_pd(t1, t3, 0x20));
        _mm256_storeu_pd(out + 2 * W, _mm256_permute2f128_pd(t0, t2, 0x31));
        _mm256_storeu_pd(out + 3 * W, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
};

#endif

#if defined(FITKERN_TARGET_AVX2)

using Lanes = Lanes256;

#elif defined(FITKERN_TARGET_NEON)

// Two doubles in a 128-bit AArch64 Advanced SIMD register. Advanced SIMD is
// part of every AArch64 CPU, so the compiler's baseline flags already have
// it and the unit needs none of its own. Tails go through a buffer on the
// stack, as on AVX2: a partial vector addresses only its live elements.
struct Lanes {
    static constexpr int W = 2;
    static constexpr int registers = 32;  // vector registers, for the kernels' unrolling
    using V = float64x2_t;
    using M = int;  // number of live lanes, from the first

    static M first(int n) { return n; }
    static M all() { return W; }
    static V zero() { return vdupq_n_f64(0.0); }
    static V set1(double x) { return vdupq_n_f64(x); }
    static V broadcast(const double *p) { return set1(*p); }
    static V load(const double *p, M n) {
        if (n == W) return vld1q_f64(p);
        return vdupq_n_f64(p[0]);  // one live lane of the two
    }
    static void store(double *p, V v, M n) {
        if (n == W) return vst1q_f64(p, v);
        double lanes[W];
        vst1q_f64(lanes, v);
        for (int t = 0; t < n; ++t) p[t] = lanes[t];
    }
    static void spill(double *out, V v) { vst1q_f64(out, v); }
    // Elements p[0], p[s], ...: plain loads, one per live lane.
    static V load_strided(const double *p, std::int64_t s, M n) {
        if (n < W) return vdupq_n_f64(p[0]);
        const double lanes[W] = {p[0], p[s]};
        return vld1q_f64(lanes);
    }
};

#endif

// One lane: plain doubles, the strict-order scalar loop the other targets
// must reproduce, and a width every unit holds.
struct Lanes64 {
    static constexpr int W = 1;
    static constexpr int registers = 16;  // vector registers, for the kernels' unrolling
    using V = double;
    using M = bool;

    static M first(int n) { return n > 0; }
    static M all() { return true; }
    static V zero() { return 0.0; }
    static V set1(double x) { return x; }
    static V broadcast(const double *p) { return set1(*p); }
    static V load(const double *p, M) { return *p; }
    static void store(double *p, V v, M) { *p = v; }
    static void spill(double *out, V v) { *out = v; }
    static V load_strided(const double *p, std::int64_t, M) { return *p; }
};

#if !defined(FITKERN_TARGET_AVX512) && !defined(FITKERN_TARGET_AVX512VL128) && \
    !defined(FITKERN_TARGET_AVX2) && !defined(FITKERN_TARGET_NEON)
using Lanes = Lanes64;
#endif

// Live lanes of the vector that starts `remaining` elements before the end.
// Counters over extents are 64-bit: an extent may be 2^31 - 1, and a
// counter that steps by a vector or a block passes it.
template <typename L = Lanes>
int live_lanes(std::int64_t remaining) {
    return remaining < L::W ? static_cast<int>(remaining) : L::W;
}

}  // namespace FITKERN_TARGET_NS
}  // namespace fitkern

#endif
