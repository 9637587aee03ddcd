/* fitkern kernels: plain C entry points, every argument by address.
 *
 * Arrays are float64 (complex128 for frc: two doubles, real part first) in
 * column-major order; extents are signed 32-bit integers. The kernels check
 * nothing and cannot fail: zero divisors and overflow follow IEEE arithmetic.
 *
 * What a direct caller must guarantee (the Python module does all of this
 * before it calls a kernel; a kernel that is handed less reads or writes
 * outside its arrays):
 *  - Extents: every array holds at least the product of its extents as
 *    listed below, each extent is >= 0 and < 2^31, and the dimension
 *    variables passed are the ones the arrays were sized with.
 *  - Layout: contiguous column-major, element (i, j) of an array with leading
 *    extent n at offset i + j*n (from 0); doubles aligned and in the
 *    machine's byte order.
 *  - chi2_: every entry of vary and fixed, truncated toward zero, lies in
 *    1..nal (so NaN, infinities and values beyond the 32-bit range are out).
 *  - kramskron_: nx >= 1 whenever nom >= 1 (x0(1) and x0(nx) are read).
 *  - No aliasing: outputs (chi, nrm, chi4; gr, gi; frc) overlap neither each
 *    other nor any input. Inputs are only read, so inputs may share storage.
 *  - The kernels keep no state between calls and are reentrant.
 */
#ifndef FITKERN_H
#define FITKERN_H

#ifdef __cplusplus
extern "C" {
#endif

/* What the built module exports by name: the kernels here, and the module's
 * own symbols. */
#if defined(_WIN32)
#define FITKERN_API __declspec(dllexport)
#elif defined(__GNUC__) || defined(__clang__)
#define FITKERN_API __attribute__((visibility("default")))
#else
#define FITKERN_API
#endif

/* Misfit of a weighted sum of tabulated basis functions.
 * sqmc(nom,4), ifunr(nal,nom), ifuni(nal,nom), ders(nal,nds);
 * gweigh, vary (nvary); gwfix, fixed (nfix); expand, expand_sig (nds).
 * Every entry of vary and fixed, truncated toward zero, must lie in 1..nal. */
FITKERN_API void chi2_(double *chi, double *nrm, double *chi4, const double *gweigh,
                       const double *vary, const double *gwfix, const double *fixed,
                       const double *sqmc, const double *ifunr, const double *ifuni,
                       const double *ders, const double *expand, const double *expand_sig,
                       const int *nvary, const int *nfix, const int *nal, const int *nom,
                       const int *nds);

/* Sum of real-axis poles at imaginary-axis frequencies.
 * gr, gi, iom (nom); x0, dh, wb (nx). gr and gi must not overlap each other
 * or any input. */
FITKERN_API void matsum_(double *gr, double *gi, const double *en, const double *iom,
                         const double *x0, const double *dh, const double *wb, const int *nom,
                         const int *nx);

/* Principal-value transform from the real axis.
 * frc (nom complex values), om, f0 (nom); wb, x0, dhx (nx).
 * nx must be at least 1 whenever nom is; frc must not overlap any input. */
FITKERN_API void kramskron_(double *frc, const double *om, const double *f0, const double *wb,
                            const double *x0, const double *dhx, const double *en, const int *nom,
                            const int *nx);

#ifdef __cplusplus
}
#endif

#endif
