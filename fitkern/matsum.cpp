// matsum: sum of real-axis poles evaluated at imaginary-axis frequencies,
// compiled once per target. Each lane holds one frequency and runs the
// sequential sum over the poles for it.
#include "lanes.h"
#include "targets.h"

namespace fitkern {
namespace FITKERN_TARGET_NS {
namespace {

using L = Lanes;
using V = L::V;

// Vectors of frequencies in flight per pass over the poles: sixteen
// independent sums keep the divider busy behind the adds' latency and
// spread the per-pole broadcasts over more divisions. Each vector holds
// four registers through the loop; two-double vectors with 32 registers
// take six (24 registers and the pole's four), where eight spilled.
constexpr int kUnroll = L::W == 1 ? 1 : (L::W == 2 && L::registers == 32 ? 6 : 16 / L::W);

struct Poles {
    double en;
    const double *x0, *dh, *wb;
    int nx;
};

// U vectors of frequencies starting at iom; `last` marks the live lanes of
// the final vector. X and X*X depend on the pole alone and are formed once
// per pole for all lanes, with the same operations as lane by lane.
template <int U>
void rows(double *gr, double *gi, const double *iom, L::M last, const Poles &p) {
    V w[U], w2[U], u[U], v[U];
    for (int k = 0; k < U; ++k) {
        w[k] = L::load(iom + k * L::W, k == U - 1 ? last : L::all());
        w2[k] = w[k] * w[k];
        u[k] = L::zero();
        v[k] = L::zero();
    }
    for (int j = 0; j < p.nx; ++j) {
        const double xs = p.en + p.x0[j];
        const V x = L::set1(xs), xx = L::set1(xs * xs);
        const V b = L::set1(p.wb[j]), h = L::set1(p.dh[j]);
        for (int k = 0; k < U; ++k) {
            const V y = b / (xx + w2[k]);
            u[k] = u[k] + (x * y) * h;
            v[k] = v[k] + (w[k] * y) * h;
        }
    }
    // Subtracting from +0.0 keeps an empty or zero sum at +0.0.
    for (int k = 0; k < U; ++k) {
        const L::M m = k == U - 1 ? last : L::all();
        L::store(gr + k * L::W, L::zero() - u[k], m);
        L::store(gi + k * L::W, L::zero() - v[k], m);
    }
}

}  // namespace

void matsum(double *gr, double *gi, const double *en, const double *iom, const double *x0,
            const double *dh, const double *wb, const int *nom_p, const int *nx_p) {
    const std::int64_t nom = *nom_p;
    if (nom <= 0) return;
    const Poles p{*en, x0, dh, wb, *nx_p};
    constexpr int block = kUnroll * L::W;
    std::int64_t i = 0;
    for (; i + block <= nom; i += block) rows<kUnroll>(gr + i, gi + i, iom + i, L::all(), p);
    for (; i < nom; i += L::W) rows<1>(gr + i, gi + i, iom + i, L::first(live_lanes(nom - i)), p);
}

FITKERN_CHECK_KERNEL_TYPE(matsum);

}  // namespace FITKERN_TARGET_NS
}  // namespace fitkern
