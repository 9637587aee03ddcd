// matsum_: sum of real-axis poles evaluated at imaginary-axis frequencies.
#include "fitkern.h"

extern "C" void matsum_(double *gr, double *gi, const double *en_p,
                        const double *iom, const double *x0, const double *dh,
                        const double *wb, const int *nom_p, const int *nx_p) {
    const int nom = *nom_p;
    if (nom <= 0) return;
    const int nx = *nx_p;
    const double en = *en_p;
    for (int i = 0; i < nom; ++i) {
        const double w = iom[i];
        const double w2 = w * w;
        double u = 0.0, v = 0.0;
        for (int j = 0; j < nx; ++j) {
            const double x = en + x0[j];
            const double d = x * x + w2;
            const double y = wb[j] / d;
            u = u + (x * y) * dh[j];
            v = v + (w * y) * dh[j];
        }
        // Subtracting from +0.0 keeps an empty or zero sum at +0.0.
        gr[i] = 0.0 - u;
        gi[i] = 0.0 - v;
    }
}
