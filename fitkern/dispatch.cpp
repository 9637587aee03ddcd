// The exported kernel entry points and the one place where a target is
// chosen for them from what the CPU supports.
#include "fitkern.h"
#include "targets.h"

namespace fitkern {
namespace {

constexpr Target kScalar = {"scalar", scalar::chi2, scalar::matsum, scalar::kramskron};
#if defined(FITKERN_HAVE_X86_TARGETS)
constexpr Target kAvx2 = {"avx2", avx2::chi2, avx2::matsum, avx2::kramskron};
constexpr Target kAvx512 = {"avx512", avx512::chi2, avx512::matsum, avx512::kramskron};
#endif

}  // namespace

int usable_targets(const Target **out, int capacity) noexcept {
    int n = 0;
    auto add = [&](const Target &t) {
        if (n < capacity) out[n++] = &t;
    };
    add(kScalar);
#if defined(FITKERN_HAVE_X86_TARGETS)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) add(kAvx2);
    if (__builtin_cpu_supports("avx512f")) add(kAvx512);
#endif
    return n;
}

const Target &active_target() noexcept {
    static const Target *const chosen = [] {
        const Target *usable[3];
        return usable[usable_targets(usable, 3) - 1];
    }();
    return *chosen;
}

}  // namespace fitkern

extern "C" {

void chi2_(double *chi, double *nrm, double *chi4, const double *gweigh, const double *vary,
           const double *gwfix, const double *fixed, const double *sqmc, const double *ifunr,
           const double *ifuni, const double *ders, const double *expand,
           const double *expand_sig, const int *nvary, const int *nfix, const int *nal,
           const int *nom, const int *nds) {
    fitkern::active_target().chi2(chi, nrm, chi4, gweigh, vary, gwfix, fixed, sqmc, ifunr, ifuni,
                                  ders, expand, expand_sig, nvary, nfix, nal, nom, nds);
}

void matsum_(double *gr, double *gi, const double *en, const double *iom, const double *x0,
             const double *dh, const double *wb, const int *nom, const int *nx) {
    fitkern::active_target().matsum(gr, gi, en, iom, x0, dh, wb, nom, nx);
}

void kramskron_(double *frc, const double *om, const double *f0, const double *wb,
                const double *x0, const double *dhx, const double *en, const int *nom,
                const int *nx) {
    fitkern::active_target().kramskron(frc, om, f0, wb, x0, dhx, en, nom, nx);
}

}  // extern "C"
