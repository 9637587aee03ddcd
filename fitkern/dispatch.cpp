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

#if defined(FITKERN_HAVE_X86_TARGETS)
// Skylake-SP and its Cascade Lake and Cooper Lake successors lower the clock
// for 512-bit work and divide 512-bit vectors at half the 256-bit rate per
// element; every kernel measured faster on the AVX2 target there (on
// Skylake-SP: matsum 0.93 against 0.83 terms/ns, kramskron 1.03 against
// 0.84, chi2 1.2x to 1.7x), so AVX-512 is left to later cores.
bool wide_vectors_slower() {
    return __builtin_cpu_is("skylake-avx512") || __builtin_cpu_is("cascadelake") ||
           __builtin_cpu_is("cooperlake");
}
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
        const int n = usable_targets(usable, 3);
#if defined(FITKERN_HAVE_X86_TARGETS)
        if (usable[n - 1] == &kAvx512 && wide_vectors_slower()) return &kAvx2;
#endif
        return usable[n - 1];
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
