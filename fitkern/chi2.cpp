// chi2: data misfit, total weight and expansion misfit of a weighted basis
// model, compiled once per target. Each lane holds one data point (or one
// expansion quantity) and adds the model's entries for it in list order.
#include "lanes.h"
#include "targets.h"

#include <cmath>
#include <cstdint>

namespace fitkern {
namespace FITKERN_TARGET_NS {
namespace {

using L = Lanes;
using V = L::V;

// Basis index of an entry: truncated toward zero, counted from 1.
inline std::int64_t basis_row(double index) {
    return static_cast<std::int64_t>(static_cast<std::int32_t>(index)) - 1;
}

double plain_sum(const double *x, int n) {
    double s = 0.0;
    for (int l = 0; l < n; ++l) s = s + x[l];
    return s;
}

struct EntryList {
    const double *weight, *index;
    int count;
};

// The model: the varied entries, then the fixed ones, each in list order.
struct Model {
    EntryList vary, fixed;
};

// Adds the weighted table values of one entry list to the model values of
// up to W columns of each of N tables at once (`columns` holds the column
// offsets; dead lanes are not read). Each product is rounded before it is
// added.
template <int N>
void add_entries(V (&g)[N], const double *const (&table)[N], const EntryList &list,
                 L::I columns, L::M live) {
    for (int l = 0; l < list.count; ++l) {
        const std::int64_t row = basis_row(list.index[l]);
        const V w = L::set1(list.weight[l]);
        for (int t = 0; t < N; ++t) g[t] = g[t] + w * L::gather(table[t] + row, columns, live);
    }
}

template <int N>
void model_values(V (&g)[N], const double *const (&table)[N], const Model &model,
                  L::I columns, L::M live) {
    for (int t = 0; t < N; ++t) g[t] = L::zero();
    add_entries(g, table, model.vary, columns, live);
    add_entries(g, table, model.fixed, columns, live);
}

// Adds the first n lanes of v to sum, in lane order.
double add_lanes(double sum, V v, int n) {
    double lanes[L::W];
    L::spill(lanes, v);
    for (int t = 0; t < n; ++t) sum = sum + lanes[t];
    return sum;
}

double data_misfit(const double *sqmc, const double *ifunr, const double *ifuni,
                   const Model &model, std::int64_t nal, int nom) {
    if (nom < 1) return 0.0;
    const double *re = sqmc, *im = sqmc + nom;
    const double *sig_re = sqmc + 2 * std::int64_t{nom};
    const double *sig_im = sqmc + 3 * std::int64_t{nom};
    // The error scale adds the fourth column of the first row unsquared.
    const V z = L::set1(std::sqrt((sig_re[0] * sig_re[0] + sig_im[0]) * 0.5));
    const double *const tables[2] = {ifunr, ifuni};
    double chi = 0.0;
    for (int i = 0; i < nom; i += L::W) {
        const int n = min_int(L::W, nom - i);
        const L::M live = L::first(n);
        V g[2];
        model_values(g, tables, model, L::strided(i * nal, nal), live);
        const V a = ((L::load(im + i, live) - g[1]) * z) / L::load(sig_im + i, live);
        const V b = ((L::load(re + i, live) - g[0]) * z) / L::load(sig_re + i, live);
        chi = add_lanes(chi, a * a + b * b, n);
    }
    return chi;
}

// Each expansion quantity collects its terms in the same order as the data
// model, so it needs no storage beyond its own lane.
double expansion_misfit(const double *ders, const double *expand, const double *expand_sig,
                        const Model &model, std::int64_t nal, int nds) {
    const double *const tables[1] = {ders};
    double chi4 = 0.0;
    for (int j = 0; j < nds; j += L::W) {
        const int n = min_int(L::W, nds - j);
        const L::M live = L::first(n);
        V e[1];
        model_values(e, tables, model, L::strided(j * nal, nal), live);
        const V t = (e[0] - L::load(expand + j, live)) / L::load(expand_sig + j, live);
        chi4 = add_lanes(chi4, t * t, n);
    }
    return chi4;
}

}  // namespace

void chi2(double *chi, double *nrm, double *chi4, const double *gweigh, const double *vary,
          const double *gwfix, const double *fixed, const double *sqmc, const double *ifunr,
          const double *ifuni, const double *ders, const double *expand,
          const double *expand_sig, const int *nvary, const int *nfix, const int *nal_p,
          const int *nom, const int *nds) {
    const Model model{{gweigh, vary, *nvary}, {gwfix, fixed, *nfix}};
    const std::int64_t nal = *nal_p;
    *chi = data_misfit(sqmc, ifunr, ifuni, model, nal, *nom);
    *nrm = plain_sum(gwfix, *nfix) + plain_sum(gweigh, *nvary);
    *chi4 = expansion_misfit(ders, expand, expand_sig, model, nal, *nds);
}

}  // namespace FITKERN_TARGET_NS
}  // namespace fitkern
