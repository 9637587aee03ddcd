"""Plain-Python kernels in the exact order of the compiled ones.

Python floats are IEEE doubles and Python never fuses a multiply with an add,
so where the compiled kernel keeps the same order the results agree bit for
bit. Arrays are taken as flat column-major sequences, indices from 0.
"""
import math

import numpy as np

# The single-precision 3.14159 widened to double.
PI = float(np.float32(3.14159))


def _column_major(a):
    return [float(v) for v in np.asarray(a, dtype=np.float64).ravel(order="F")]


def chi2(gweigh, vary, gwfix, fixed, sqmc, ifunr, ifuni, ders, expand, expand_sig):
    gweigh, vary = _column_major(gweigh), _column_major(vary)
    gwfix, fixed = _column_major(gwfix), _column_major(fixed)
    sqmc = np.asarray(sqmc, dtype=np.float64)
    ifunr = np.asarray(ifunr, dtype=np.float64)
    ifuni = np.asarray(ifuni, dtype=np.float64)
    ders = np.asarray(ders, dtype=np.float64)
    expand, expand_sig = _column_major(expand), _column_major(expand_sig)
    nom, nds = sqmc.shape[0], len(expand)
    entries = [(w, int(k) - 1) for w, k in zip(gweigh, vary)]
    entries += [(w, int(k) - 1) for w, k in zip(gwfix, fixed)]

    def model(table, col):
        g = 0.0
        for w, k in entries:
            g = g + w * float(table[k, col])
        return g

    chi = 0.0
    if nom >= 1:
        s13, s14 = float(sqmc[0, 2]), float(sqmc[0, 3])
        z = math.sqrt((s13 * s13 + s14) * 0.5) if (s13 * s13 + s14) >= 0 else math.nan
        for i in range(nom):
            gr, gi = model(ifunr, i), model(ifuni, i)
            re, im, sr, si = (float(v) for v in sqmc[i])
            a = _div((im - gi) * z, si)
            b = _div((re - gr) * z, sr)
            chi = chi + (a * a + b * b)
    sf = 0.0
    for w in gwfix:
        sf = sf + w
    sv = 0.0
    for w in gweigh:
        sv = sv + w
    chi4 = 0.0
    for j in range(nds):
        t = _div(model(ders, j) - expand[j], expand_sig[j])
        chi4 = chi4 + t * t
    return chi, sf + sv, chi4


def matsum(en, iom, x0, dh, wb):
    iom, x0, dh, wb = (_column_major(a) for a in (iom, x0, dh, wb))
    en = float(en)
    gr, gi = [], []
    for w in iom:
        w2 = w * w
        u = v = 0.0
        for xj, dj, bj in zip(x0, dh, wb):
            x = en + xj
            y = _div(bj, x * x + w2)
            u = u + (x * y) * dj
            v = v + (w * y) * dj
        gr.append(0.0 - u)
        gi.append(0.0 - v)
    return np.array(gr), np.array(gi)


def kramskron(om, f0, wb, x0, dhx, en):
    om, f0, wb, x0, dhx = (_column_major(a) for a in (om, f0, wb, x0, dhx))
    en = float(en)
    upper = en + x0[-1]
    out = []
    for w, f in zip(om, f0):
        s = 0.0
        for bj, xj, dj in zip(wb, x0, dhx):
            s = s + _div((bj - f) * dj, w - (xj + en))
        q = abs(_div(upper - w, (w - x0[0]) - en))
        l = math.log(q) if q > 0 else (-math.inf if q == 0 else q)
        out.append(complex(s - l * f, 0.0 - PI * f))
    return np.array(out, dtype=np.complex128)


def _div(a, b):
    """IEEE division, where Python would raise on a zero divisor."""
    if b != 0 or math.isnan(b):
        return a / b
    if a == 0 or math.isnan(a):
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)
