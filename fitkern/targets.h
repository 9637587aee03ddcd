// The kernels' per-target implementations and the choice among them. Not
// part of the public header: only the dispatching entry points and the
// target tests see this.
#ifndef FITKERN_TARGETS_H
#define FITKERN_TARGETS_H

namespace fitkern {

using Chi2Fn = void(double *chi, double *nrm, double *chi4, const double *gweigh,
                    const double *vary, const double *gwfix, const double *fixed,
                    const double *sqmc, const double *ifunr, const double *ifuni,
                    const double *ders, const double *expand, const double *expand_sig,
                    const int *nvary, const int *nfix, const int *nal, const int *nom,
                    const int *nds);
using MatsumFn = void(double *gr, double *gi, const double *en, const double *iom,
                      const double *x0, const double *dh, const double *wb, const int *nom,
                      const int *nx);
using KramskronFn = void(double *frc, const double *om, const double *f0, const double *wb,
                         const double *x0, const double *dhx, const double *en, const int *nom,
                         const int *nx);

// One instruction-set target: its three kernels, each with the signature
// and the results of the exported entry point.
struct Target {
    const char *name;
    Chi2Fn *chi2;
    MatsumFn *matsum;
    KramskronFn *kramskron;
};

// Declares the kernels of one target; each is defined in the unit compiled
// for that target.
#define FITKERN_DECLARE_TARGET(ns) \
    namespace ns {                 \
    Chi2Fn chi2;                   \
    MatsumFn matsum;               \
    KramskronFn kramskron;         \
    }

FITKERN_DECLARE_TARGET(scalar)
#if defined(FITKERN_HAVE_X86_TARGETS)
FITKERN_DECLARE_TARGET(avx2)
FITKERN_DECLARE_TARGET(avx512)
#endif

#undef FITKERN_DECLARE_TARGET

// The targets built in that this CPU can run, the portable scalar one first
// and the widest last. Returns how many it wrote (at most capacity).
int usable_targets(const Target **out, int capacity) noexcept;

// The target the entry points use: the widest usable one, unless a
// narrower one is known to be faster on this CPU. Chosen on first use, then
// fixed for the life of the process.
const Target &active_target() noexcept;

}  // namespace fitkern

#endif
