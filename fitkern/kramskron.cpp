// kramskron_: principal-value transform of grid values by singularity subtraction.
#include "fitkern.h"

#include <cmath>

namespace {
// The single-precision 3.14159 widened to double; results depend on this
// exact value, not on the double-precision pi.
constexpr double kPi = static_cast<double>(3.14159f);
}  // namespace

extern "C" void kramskron_(double *frc, const double *om, const double *f0,
                           const double *wb, const double *x0,
                           const double *dhx, const double *en_p,
                           const int *nom_p, const int *nx_p) {
    const int nom = *nom_p;
    if (nom < 1) return;
    const int nx = *nx_p;
    const double en = *en_p;
    const double lower = x0[0];
    const double upper = en + x0[nx - 1];
    for (int i = 0; i < nom; ++i) {
        const double w = om[i], f = f0[i];
        double s = 0.0;
        for (int j = 0; j < nx; ++j)
            s = s + ((wb[j] - f) * dhx[j]) / (w - (x0[j] + en));
        const double l = std::log(std::fabs((upper - w) / ((w - lower) - en)));
        frc[2 * i] = s - l * f;
        frc[2 * i + 1] = 0.0 - kPi * f;
    }
}
