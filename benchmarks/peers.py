"""What a user would write instead of fitkern: NumPy forms of each routine,
written from the routines' formulas, and strict-order loops compiled by
numba where it is installed.

Every peer takes the arguments of the fitkern call it stands for and
returns the same results.
"""
import numpy as np

# The single-precision 3.14159 widened to double, as the kernels use it.
PI = float(np.float32(3.14159))


# ---- matsum: G(i w) = sum_j wb dh / (i w - (en + x0)) ------------------------

def matsum_complex(en, iom, x0, dh, wb):
    g = ((wb * dh)[None, :] / (1j * iom[:, None] - (en + x0)[None, :])).sum(axis=1)
    return g.real, g.imag


def matsum_real(en, iom, x0, dh, wb):
    x = en + x0
    y = wb[None, :] / (x[None, :] ** 2 + (iom ** 2)[:, None])
    return -((x[None, :] * y) * dh[None, :]).sum(axis=1), -((iom[:, None] * y) * dh[None, :]).sum(axis=1)


def matsum_matmul(en, iom, x0, dh, wb):
    x = en + x0
    y = wb[None, :] / (x[None, :] ** 2 + (iom ** 2)[:, None])
    return -(y @ (x * dh)), -iom * (y @ dh)


# ---- kramskron: S - ln|q| f0 - i PI f0 -------------------------------------

def _log_term(om, x0, en):
    return np.log(np.abs(((en + x0[-1]) - om) / ((om - x0[0]) - en)))


def kramskron_real(om, f0, wb, x0, dhx, en):
    s = (((wb[None, :] - f0[:, None]) * dhx[None, :]) / (om[:, None] - (x0 + en)[None, :])).sum(axis=1)
    frc = np.empty(om.shape, dtype=np.complex128)
    frc.real = s - _log_term(om, x0, en) * f0
    frc.imag = 0.0 - PI * f0
    return frc


def kramskron_complex(om, f0, wb, x0, dhx, en):
    s = (((wb[None, :] - f0[:, None]) * dhx[None, :]) / (om[:, None] - (x0 + en)[None, :])).sum(axis=1)
    return s - f0 * (_log_term(om, x0, en) + 1j * PI)


def kramskron_matmul(om, f0, wb, x0, dhx, en):
    k = 1.0 / (om[:, None] - (x0 + en)[None, :])
    s = k @ (wb * dhx) - f0 * (k @ dhx)
    return s - f0 * (_log_term(om, x0, en) + 1j * PI)


# ---- chi2 --------------------------------------------------------------------

def _entries(gweigh, vary, gwfix, fixed):
    rows = np.concatenate([vary, fixed]).astype(np.int32) - 1
    return np.concatenate([gweigh, gwfix]), rows


def _misfits(gr, gi, weights, e, sqmc, expand, expand_sig):
    chi = 0.0
    if sqmc.shape[0]:
        z = np.sqrt((sqmc[0, 2] * sqmc[0, 2] + sqmc[0, 3]) * 0.5)
        a = ((sqmc[:, 1] - gi) * z) / sqmc[:, 3]
        b = ((sqmc[:, 0] - gr) * z) / sqmc[:, 2]
        chi = float((a * a + b * b).sum())
    chi4 = float((((e - expand) / expand_sig) ** 2).sum())
    return chi, float(weights.sum()), chi4


def chi2_model_broadcast(gweigh, vary, gwfix, fixed, ifunr, ifuni):
    """The data loop alone: model sums Gr, Gi at every data point."""
    w, rows = _entries(gweigh, vary, gwfix, fixed)
    return (w[:, None] * ifunr[rows, :]).sum(axis=0), (w[:, None] * ifuni[rows, :]).sum(axis=0)


def chi2_model_matmul(gweigh, vary, gwfix, fixed, ifunr, ifuni):
    w, rows = _entries(gweigh, vary, gwfix, fixed)
    return w @ ifunr[rows, :], w @ ifuni[rows, :]


def chi2_model_complex(gweigh, vary, gwfix, fixed, ifunr, ifuni):
    w, rows = _entries(gweigh, vary, gwfix, fixed)
    g = w @ (ifunr[rows, :] + 1j * ifuni[rows, :])
    return g.real, g.imag


def _chi2_with(model):
    def chi2(gweigh, vary, gwfix, fixed, sqmc, ifunr, ifuni, ders, expand, expand_sig):
        gr, gi = model(gweigh, vary, gwfix, fixed, ifunr, ifuni)
        w, rows = _entries(gweigh, vary, gwfix, fixed)
        e = w @ ders[rows, :]
        return _misfits(gr, gi, np.concatenate([gwfix, gweigh]), e, sqmc, expand, expand_sig)
    return chi2


chi2_broadcast = _chi2_with(chi2_model_broadcast)
chi2_matmul = _chi2_with(chi2_model_matmul)
chi2_complex = _chi2_with(chi2_model_complex)

NUMPY_PEERS = {
    "matsum": {"numpy complex": matsum_complex, "numpy real": matsum_real, "numpy matmul": matsum_matmul},
    "kramskron": {"numpy complex": kramskron_complex, "numpy real": kramskron_real,
                  "numpy matmul": kramskron_matmul},
    "chi2": {"numpy complex": chi2_complex, "numpy real": chi2_broadcast, "numpy matmul": chi2_matmul},
}
DATA_LOOP_PEERS = {"numpy complex": chi2_model_complex, "numpy real": chi2_model_broadcast,
                   "numpy matmul": chi2_model_matmul}


# ---- numba: the kernels' strict-order loops ------------------------------------

def numba_peers(parallel=False, fastmath=False):
    """The numba-compiled loops, or None with the reason when numba is absent.

    Each loop's outer loop is a prange. Compiled as by default, it is a
    plain range, and the loops run in the kernels' strict order; with
    parallel, its iterations run on numba's threads, and with fastmath the
    compiler may reorder sums and fuse multiply-adds, as a user chasing speed
    would ask.
    """
    try:
        import numba
    except Exception as exc:  # an incompatible numba fails at import, not only absence
        return None, f"numba not available ({type(exc).__name__}: {exc})"
    njit = numba.njit(cache=False, fastmath=fastmath, parallel=parallel)
    helper = numba.njit(cache=False, fastmath=fastmath)  # no loop of its own to share out
    prange = numba.prange

    @njit
    def matsum(en, iom, x0, dh, wb):
        gr = np.empty(iom.size)
        gi = np.empty(iom.size)
        for i in prange(iom.size):
            w = iom[i]
            w2 = w * w
            u = 0.0
            v = 0.0
            for j in range(x0.size):
                x = en + x0[j]
                y = wb[j] / (x * x + w2)
                u = u + (x * y) * dh[j]
                v = v + (w * y) * dh[j]
            gr[i] = 0.0 - u
            gi[i] = 0.0 - v
        return gr, gi

    @njit
    def kramskron(om, f0, wb, x0, dhx, en):
        frc = np.empty(om.size, dtype=np.complex128)
        upper = en + x0[x0.size - 1]
        for i in prange(om.size):
            w = om[i]
            f = f0[i]
            s = 0.0
            for j in range(x0.size):
                s = s + ((wb[j] - f) * dhx[j]) / (w - (x0[j] + en))
            l = np.log(np.abs((upper - w) / ((w - x0[0]) - en)))
            frc[i] = complex(s - l * f, 0.0 - PI * f)
        return frc

    @helper
    def model(table, col, gweigh, vary, gwfix, fixed):
        g = 0.0
        for l in range(gweigh.size):
            g = g + gweigh[l] * table[np.int32(vary[l]) - 1, col]
        for l in range(gwfix.size):
            g = g + gwfix[l] * table[np.int32(fixed[l]) - 1, col]
        return g

    @njit
    def chi2(gweigh, vary, gwfix, fixed, sqmc, ifunr, ifuni, ders, expand, expand_sig):
        nom = sqmc.shape[0]
        chi = 0.0
        if nom >= 1:
            z = np.sqrt((sqmc[0, 2] * sqmc[0, 2] + sqmc[0, 3]) * 0.5)
            for i in prange(nom):
                gr = model(ifunr, i, gweigh, vary, gwfix, fixed)
                gi = model(ifuni, i, gweigh, vary, gwfix, fixed)
                a = ((sqmc[i, 1] - gi) * z) / sqmc[i, 3]
                b = ((sqmc[i, 0] - gr) * z) / sqmc[i, 2]
                chi = chi + (a * a + b * b)
        sf = 0.0
        for l in range(gwfix.size):
            sf = sf + gwfix[l]
        sv = 0.0
        for l in range(gweigh.size):
            sv = sv + gweigh[l]
        chi4 = 0.0
        for j in range(expand.size):
            t = (model(ders, j, gweigh, vary, gwfix, fixed) - expand[j]) / expand_sig[j]
            chi4 = chi4 + t * t
        return chi, sf + sv, chi4

    return {"matsum": matsum, "kramskron": kramskron, "chi2": chi2}, f"numba {numba.__version__}"
