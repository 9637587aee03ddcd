// One vector width's division probes (division_probe.h). Compiled once per
// width: FITKERN_PROBE_NS names the unit, FITKERN_PROBE_BITS its vector
// width (64 for scalar doubles), and the unit's flags its encoding.
#include "division_probe.h"

#include "../../fitkern/compiler.h"

#if FITKERN_PROBE_BITS > 64 && defined(FITKERN_HAVE_ARM_TARGETS)
#include <arm_neon.h>
#elif FITKERN_PROBE_BITS > 64
#include <immintrin.h>
#endif

#include <cstring>

#ifndef FITKERN_PROBE_NS
#error "FITKERN_PROBE_NS names the width this unit is compiled for"
#endif

namespace fitkern_probe {
namespace FITKERN_PROBE_NS {
namespace {

// The vector type and the five operations the probes use, one instruction
// each; written as calls so that MSVC's operator-less types take them too.
#if FITKERN_PROBE_BITS == 64
using V = double;
inline V set1(double x) { return x; }
inline V add(V a, V b) { return a + b; }
inline V sub(V a, V b) { return a - b; }
inline V mul(V a, V b) { return a * b; }
inline V div(V a, V b) { return a / b; }
#elif FITKERN_PROBE_BITS == 128 && defined(FITKERN_HAVE_ARM_TARGETS)
using V = float64x2_t;
inline V set1(double x) { return vdupq_n_f64(x); }
inline V add(V a, V b) { return vaddq_f64(a, b); }
inline V sub(V a, V b) { return vsubq_f64(a, b); }
inline V mul(V a, V b) { return vmulq_f64(a, b); }
inline V div(V a, V b) { return vdivq_f64(a, b); }
#elif FITKERN_PROBE_BITS == 128
using V = __m128d;
inline V set1(double x) { return _mm_set1_pd(x); }
inline V add(V a, V b) { return _mm_add_pd(a, b); }
inline V sub(V a, V b) { return _mm_sub_pd(a, b); }
inline V mul(V a, V b) { return _mm_mul_pd(a, b); }
inline V div(V a, V b) { return _mm_div_pd(a, b); }
#elif FITKERN_PROBE_BITS == 256
using V = __m256d;
inline V set1(double x) { return _mm256_set1_pd(x); }
inline V add(V a, V b) { return _mm256_add_pd(a, b); }
inline V sub(V a, V b) { return _mm256_sub_pd(a, b); }
inline V mul(V a, V b) { return _mm256_mul_pd(a, b); }
inline V div(V a, V b) { return _mm256_div_pd(a, b); }
#elif FITKERN_PROBE_BITS == 512
using V = __m512d;
inline V set1(double x) { return _mm512_set1_pd(x); }
inline V add(V a, V b) { return _mm512_add_pd(a, b); }
inline V sub(V a, V b) { return _mm512_sub_pd(a, b); }
inline V mul(V a, V b) { return _mm512_mul_pd(a, b); }
inline V div(V a, V b) { return _mm512_div_pd(a, b); }
#else
#error "FITKERN_PROBE_BITS is 64, 128, 256 or 512"
#endif

constexpr int kLanes = FITKERN_PROBE_BITS / 64;

#if FITKERN_PROBE_BITS == 64
constexpr const char *kEncoding = "scalar";
constexpr fitkern::Isa kNeeds = fitkern::Isa::scalar;
#elif defined(FITKERN_HAVE_ARM_TARGETS)
constexpr const char *kEncoding = "NEON";
constexpr fitkern::Isa kNeeds = fitkern::Isa::neon;
#elif FITKERN_PROBE_BITS == 512
constexpr const char *kEncoding = "EVEX";
constexpr fitkern::Isa kNeeds = fitkern::Isa::avx512;
#elif defined(__AVX512VL__)
constexpr const char *kEncoding = "EVEX";
constexpr fitkern::Isa kNeeds = fitkern::Isa::avx512vl128;
#elif defined(__AVX__)
constexpr const char *kEncoding = "VEX";
constexpr fitkern::Isa kNeeds = fitkern::Isa::avx2;
#else
constexpr const char *kEncoding = "SSE";
constexpr fitkern::Isa kNeeds = fitkern::Isa::scalar;
#endif

// Every lane of every vector, summed, so that no division is dead.
template <int C>
double live_sum(const V (&v)[C]) {
    double sum = 0.0;
    for (const V &x : v) {
        double lanes[kLanes];
        std::memcpy(lanes, &x, sizeof lanes);
        for (double l : lanes) sum += l;
    }
    return sum;
}

// Vector divisions per call of every probe: long enough that a call's
// overhead vanishes, short enough for many calls per timed batch.
constexpr int kVectorDivisions = 1 << 14;

// Pure division: kChains chains of divisions by one divisor, each waiting
// only for its own previous quotient, enough of them to cover the
// divider's latency, so that its issue rate is the limit.
constexpr int kChains = 12;
double divide() {
    V a[kChains];
    for (int c = 0; c < kChains; ++c) a[c] = set1(1.0 + 0.001 * c);
    const V b = set1(1.0000001);
    for (int r = 0; r < kVectorDivisions / kChains; ++r)
        for (int c = 0; c < kChains; ++c) a[c] = div(a[c], b);
    return live_sum(a);
}

// The kernels' per-element inputs: a short table, cycled, that stays in L1,
// with values in the ranges that bench_kernels gives the kernels.
constexpr int kPoles = 64;
struct PoleTable {
    double x0[kPoles], wb[kPoles], dh[kPoles];
};
const PoleTable &poles() {
    static const PoleTable table = [] {
        PoleTable t{};
        for (int j = 0; j < kPoles; ++j) {
            t.x0[j] = -5.0 + 10.0 * ((j * 37) % kPoles) / kPoles;
            t.wb[j] = 0.1 + 0.9 * ((j * 11) % kPoles) / kPoles;
            t.dh[j] = 0.001 + 0.1 * ((j * 23) % kPoles) / kPoles;
        }
        return t;
    }();
    return table;
}

double frequency(int k, int lane) { return 0.1 + 0.37 * (k * kLanes + lane); }

V frequencies(int k) {
    double lanes[kLanes];
    for (int t = 0; t < kLanes; ++t) lanes[t] = frequency(k, t);
    V v;
    std::memcpy(&v, lanes, sizeof v);
    return v;
}

// matsum's inner loop on C vectors of frequencies: per division one add
// before it, four multiplies and two adds into two running sums after it.
template <int C>
double matsum_mix() {
    const PoleTable &p = poles();
    const double en = 0.1;
    V w[C], w2[C], u[C], v[C];
    for (int k = 0; k < C; ++k) {
        w[k] = frequencies(k);
        w2[k] = mul(w[k], w[k]);
        u[k] = set1(0.0);
        v[k] = set1(0.0);
    }
    for (int r = 0; r < kVectorDivisions / (C * kPoles); ++r)
        for (int j = 0; j < kPoles; ++j) {
            const double xs = en + p.x0[j];
            const V x = set1(xs), xx = set1(xs * xs);
            const V b = set1(p.wb[j]), h = set1(p.dh[j]);
            for (int k = 0; k < C; ++k) {
                const V y = div(b, add(xx, w2[k]));
                u[k] = add(u[k], mul(mul(x, y), h));
                v[k] = add(v[k], mul(mul(w[k], y), h));
            }
        }
    return live_sum(u) + live_sum(v);
}

// kramskron's inner loop on C vectors of frequencies: per division two
// subtractions and a multiply before it, one add into the running sum.
template <int C>
double kramskron_mix() {
    const PoleTable &p = poles();
    const double en = 0.05;
    V w[C], f[C], s[C];
    for (int k = 0; k < C; ++k) {
        w[k] = sub(frequencies(k), set1(5.0));
        f[k] = set1(0.5 + 0.01 * k);
        s[k] = set1(0.0);
    }
    for (int r = 0; r < kVectorDivisions / (C * kPoles); ++r)
        for (int j = 0; j < kPoles; ++j) {
            const V b = set1(p.wb[j]), h = set1(p.dh[j]);
            const V x = set1(p.x0[j] + en);
            for (int k = 0; k < C; ++k) s[k] = add(s[k], div(mul(sub(b, f[k]), h), sub(w[k], x)));
        }
    return live_sum(s);
}

#define FITKERN_STRINGIZE2(x) #x
#define FITKERN_STRINGIZE(x) FITKERN_STRINGIZE2(x)

Probe probe(const char *mix, int vectors, double (*run)()) {
    return Probe{FITKERN_STRINGIZE(FITKERN_PROBE_NS),
                 kEncoding,
                 FITKERN_PROBE_BITS,
                 kNeeds,
                 mix,
                 vectors,
                 static_cast<double>(kVectorDivisions) * kLanes,
                 run};
}

}  // namespace

Probes probes() {
    static const Probe all[] = {
        probe("divide", kChains, divide),        probe("matsum", 2, matsum_mix<2>),
        probe("matsum", 4, matsum_mix<4>),       probe("matsum", 8, matsum_mix<8>),
        probe("kramskron", 2, kramskron_mix<2>), probe("kramskron", 4, kramskron_mix<4>),
        probe("kramskron", 8, kramskron_mix<8>),
    };
    return Probes{all, sizeof(all) / sizeof(all[0])};
}

}  // namespace FITKERN_PROBE_NS
}  // namespace fitkern_probe
