// kramskron: principal-value transform of grid values by singularity
// subtraction, compiled once per target. Each lane holds one frequency and
// runs the sequential sum over the grid for it.
#include "lanes.h"
#include "targets.h"

#include <cmath>

namespace fitkern {
namespace FITKERN_TARGET_NS {
namespace {

using L = Lanes;
using V = L::V;

// Vectors of frequencies in flight per pass over the grid; two-double
// vectors take four, the eight doubles in flight of AVX2's two.
constexpr int kUnroll = L::W == 1 ? 1 : (L::W == 2 ? 4 : 2);

// The single-precision 3.14159 widened to double; results depend on this
// exact value, not on the double-precision pi.
constexpr double kPi = static_cast<double>(3.14159f);

struct Grid {
    const double *wb, *x0, *dhx;
    double en, lower, upper;
    int nx;
};

// Real and imaginary parts of the frequencies of one vector, written to frc.
// The logarithm stays the scalar library function, one call per element.
void finish(double *frc, V w, V f, V s, int n, const Grid &g) {
    const V q = (L::set1(g.upper) - w) / ((w - L::set1(g.lower)) - L::set1(g.en));
    double qs[L::W], fs[L::W], ss[L::W];
    L::spill(qs, q);
    L::spill(fs, f);
    L::spill(ss, s);
    for (int t = 0; t < n; ++t) {
        const double l = std::log(std::fabs(qs[t]));
        frc[2 * t] = ss[t] - l * fs[t];
        frc[2 * t + 1] = 0.0 - kPi * fs[t];
    }
}

// U vectors of frequencies starting at om; the final one has n live lanes.
template <int U>
void rows(double *frc, const double *om, const double *f0, int n, const Grid &g) {
    const L::M last = n == L::W ? L::all() : L::first(n);
    V w[U], f[U], s[U];
    for (int k = 0; k < U; ++k) {
        const L::M m = k == U - 1 ? last : L::all();
        w[k] = L::load(om + k * L::W, m);
        f[k] = L::load(f0 + k * L::W, m);
        s[k] = L::zero();
    }
    for (int j = 0; j < g.nx; ++j) {
        const V b = L::set1(g.wb[j]), h = L::set1(g.dhx[j]);
        const V x = L::set1(g.x0[j] + g.en);
        for (int k = 0; k < U; ++k) s[k] = s[k] + ((b - f[k]) * h) / (w[k] - x);
    }
    for (int k = 0; k < U; ++k)
        finish(frc + 2 * k * L::W, w[k], f[k], s[k], k == U - 1 ? n : L::W, g);
}

}  // namespace

void kramskron(double *frc, const double *om, const double *f0, const double *wb, const double *x0,
               const double *dhx, const double *en_p, const int *nom_p, const int *nx_p) {
    const std::int64_t nom = *nom_p;
    if (nom < 1) return;
    const int nx = *nx_p;
    const double en = *en_p;
    const Grid g{wb, x0, dhx, en, x0[0], en + x0[nx - 1], nx};
    constexpr int block = kUnroll * L::W;
    std::int64_t i = 0;
    for (; i + block <= nom; i += block) rows<kUnroll>(frc + 2 * i, om + i, f0 + i, L::W, g);
    for (; i < nom; i += L::W) rows<1>(frc + 2 * i, om + i, f0 + i, live_lanes(nom - i), g);
}

FITKERN_CHECK_KERNEL_TYPE(kramskron);

}  // namespace FITKERN_TARGET_NS
}  // namespace fitkern
