// chi2_: data misfit, total weight and expansion misfit of a weighted basis model.
#include "fitkern.h"

#include <cmath>
#include <cstdint>

namespace {

// Basis index of an entry: truncated toward zero, counted from 1.
inline std::int64_t basis_row(double index) {
    return static_cast<std::int64_t>(static_cast<std::int32_t>(index)) - 1;
}

double plain_sum(const double *x, int n) {
    double s = 0.0;
    for (int l = 0; l < n; ++l) s = s + x[l];
    return s;
}

// Model value of one tabulated quantity: the varied entries in order, then
// the fixed entries in order, each product rounded before it is added.
double model_value(const double *table, std::int64_t column_offset,
                   const double *gweigh, const double *vary, int nvary,
                   const double *gwfix, const double *fixed, int nfix) {
    double g = 0.0;
    for (int l = 0; l < nvary; ++l)
        g = g + gweigh[l] * table[basis_row(vary[l]) + column_offset];
    for (int l = 0; l < nfix; ++l)
        g = g + gwfix[l] * table[basis_row(fixed[l]) + column_offset];
    return g;
}

}  // namespace

extern "C" void chi2_(double *chi, double *nrm, double *chi4,
                      const double *gweigh, const double *vary,
                      const double *gwfix, const double *fixed,
                      const double *sqmc, const double *ifunr,
                      const double *ifuni, const double *ders,
                      const double *expand, const double *expand_sig,
                      const int *nvary_p, const int *nfix_p, const int *nal_p,
                      const int *nom_p, const int *nds_p) {
    const int nvary = *nvary_p, nfix = *nfix_p, nom = *nom_p, nds = *nds_p;
    const std::int64_t nal = *nal_p;

    double c = 0.0;
    if (nom >= 1) {
        const double *re = sqmc, *im = sqmc + nom;
        const double *sig_re = sqmc + 2 * std::int64_t{nom};
        const double *sig_im = sqmc + 3 * std::int64_t{nom};
        // The error scale adds the fourth column of the first row unsquared.
        const double z = std::sqrt((sig_re[0] * sig_re[0] + sig_im[0]) * 0.5);
        for (int i = 0; i < nom; ++i) {
            const std::int64_t col = i * nal;
            const double gr = model_value(ifunr, col, gweigh, vary, nvary, gwfix, fixed, nfix);
            const double gi = model_value(ifuni, col, gweigh, vary, nvary, gwfix, fixed, nfix);
            const double a = ((im[i] - gi) * z) / sig_im[i];
            const double b = ((re[i] - gr) * z) / sig_re[i];
            c = c + (a * a + b * b);
        }
    }
    *chi = c;
    *nrm = plain_sum(gwfix, nfix) + plain_sum(gweigh, nvary);

    // Each expansion quantity collects its terms in the same order as the
    // data model, so it needs no storage beyond one accumulator.
    double c4 = 0.0;
    for (int j = 0; j < nds; ++j) {
        const double e = model_value(ders, j * nal, gweigh, vary, nvary, gwfix, fixed, nfix);
        const double t = (e - expand[j]) / expand_sig[j];
        c4 = c4 + t * t;
    }
    *chi4 = c4;
}
