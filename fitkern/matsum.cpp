// matsum: sum of real-axis poles evaluated at imaginary-axis frequencies,
// compiled once per target. Each lane holds one frequency and runs the
// sequential sum over the poles for it.
#include "compiler.h"
#include "lanes.h"
#include "targets.h"

#include <cstdint>
#include <utility>

namespace fitkern {
namespace FITKERN_TARGET_NS {
namespace {

using L = Lanes;
using V = L::V;

// Vectors of frequencies per pass over the poles.
constexpr int kUnroll = L::W == 1 ? 1 : 2;

// Poles whose divisions are issued ahead of their terms. Each term waits on
// its quotient through six dependent operations; issued right after the
// division, they fill the scheduler while it runs, and the divider idles
// (0.8 of the rate of divisions alone on Zen 5, at every vector width and
// with up to eight vectors in flight). Six poles ahead, the terms find
// their quotients done: 0.98-1.0 of that rate. Two vectors take 24
// registers with the pole's, so AVX2 keeps some quotients on the stack,
// which the loads of the terms hide. One-lane code keeps the plain order,
// ahead of every lead measured there (1.42 terms/ns against 0.94-1.40).
constexpr int kAhead = L::W == 1 ? 0 : 6;

struct Poles {
    double en;
    const double *x0, *dh, *wb;
    std::int64_t nx;
};

// The running sums of U vectors of frequencies.
template <int U>
struct Sums {
    V w[U], w2[U], u[U], v[U];
};

// Pole j's quotients wb / (X X + w^2), one vector of frequencies each. X
// and X X depend on the pole alone and are formed once for all lanes, with
// the same operations as lane by lane.
template <int U>
FITKERN_ALWAYS_INLINE void quotients(V (&y)[U], const Sums<U> &s, const Poles &p, std::int64_t j) {
    const double xs = p.en + p.x0[j];
    const V xx = L::set1(xs * xs), b = L::broadcast(p.wb + j);
    for (int k = 0; k < U; ++k) y[k] = b / (xx + s.w2[k]);
}

// Pole j's terms added to the sums, in the order of the poles.
template <int U>
FITKERN_ALWAYS_INLINE void add_terms(Sums<U> &s, const V (&y)[U], const Poles &p, std::int64_t j) {
    const V x = L::set1(p.en + p.x0[j]), h = L::broadcast(p.dh + j);
    for (int k = 0; k < U; ++k) {
        s.u[k] = s.u[k] + (x * y[k]) * h;
        s.v[k] = s.v[k] + (s.w[k] * y[k]) * h;
    }
}

// Pole j's terms from the quotients in its slot, which then takes those of
// pole j + kAhead. Near the end (Last) poles past nx are skipped.
template <int U, bool Last>
FITKERN_ALWAYS_INLINE void step(Sums<U> &s, V (&slot)[U], const Poles &p, std::int64_t j) {
    if (Last && j >= p.nx) return;
    V y[U];
    for (int k = 0; k < U; ++k) y[k] = slot[k];
    if (!Last || j + kAhead < p.nx) quotients(slot, s, p, j + kAhead);
    add_terms(s, y, p, j);
}

// Poles j to j + kAhead - 1, one slot each, unrolled at compile time so
// that every slot stays a register.
template <int U, bool Last, int... D>
FITKERN_ALWAYS_INLINE void steps(Sums<U> &s, V (&ahead)[kAhead][U], const Poles &p, std::int64_t j,
                                 std::integer_sequence<int, D...>) {
    (step<U, Last>(s, ahead[D], p, j + D), ...);
}

// U vectors of frequencies starting at iom; `last` marks the live lanes of
// the final vector.
template <int U>
void rows(double *gr, double *gi, const double *iom, L::M last, const Poles &p) {
    Sums<U> s;
    for (int k = 0; k < U; ++k) {
        s.w[k] = L::load(iom + k * L::W, k == U - 1 ? last : L::all());
        s.w2[k] = s.w[k] * s.w[k];
        s.u[k] = L::zero();
        s.v[k] = L::zero();
    }
    std::int64_t j = 0;
    if constexpr (kAhead > 0) {
        // Fewer poles than two leads take the plain loop below.
        if (p.nx >= 2 * kAhead) {
            V ahead[kAhead][U];
            for (int d = 0; d < kAhead; ++d) quotients(ahead[d], s, p, d);
            constexpr auto slots = std::make_integer_sequence<int, kAhead>{};
            for (; j + 2 * kAhead <= p.nx; j += kAhead) steps<U, false>(s, ahead, p, j, slots);
            for (; j < p.nx; j += kAhead) steps<U, true>(s, ahead, p, j, slots);
        }
    }
    for (; j < p.nx; ++j) {
        V y[U];
        quotients(y, s, p, j);
        add_terms(s, y, p, j);
    }
    // Subtracting from +0.0 keeps an empty or zero sum at +0.0.
    for (int k = 0; k < U; ++k) {
        const L::M m = k == U - 1 ? last : L::all();
        L::store(gr + k * L::W, L::zero() - s.u[k], m);
        L::store(gi + k * L::W, L::zero() - s.v[k], m);
    }
}

}  // namespace

void matsum(double *gr, double *gi, const double *en, const double *iom, const double *x0,
            const double *dh, const double *wb, const int *nom_p, const int *nx_p) {
    const std::int64_t nom = *nom_p;
    if (nom <= 0) return;
    const Poles p{*en, x0, dh, wb, *nx_p};
    // Without poles every sum is empty, +0.0, and w^2 goes unread. Whether a
    // compiler still forms an unread product, and raises its flags, differs
    // from compiler to compiler and from loop to loop; not forming it keeps
    // every target's flags the same.
    if (p.nx <= 0) {
        for (std::int64_t i = 0; i < nom; ++i) gr[i] = gi[i] = 0.0;
        return;
    }
    constexpr int block = kUnroll * L::W;
    std::int64_t i = 0;
    for (; i + block <= nom; i += block) rows<kUnroll>(gr + i, gi + i, iom + i, L::all(), p);
    for (; i < nom; i += L::W) rows<1>(gr + i, gi + i, iom + i, L::first(live_lanes(nom - i)), p);
}

FITKERN_CHECK_KERNEL_TYPE(matsum);

}  // namespace FITKERN_TARGET_NS
}  // namespace fitkern
