"""Whether a peer's results agree with fitkern's, and whether to the bit."""
import numpy as np


def _parts(results):
    return [np.asarray(r) for r in (results if isinstance(results, tuple) else (results,))]


def agree(got, want):
    got, want = _parts(got), _parts(want)
    return len(got) == len(want) and all(
        np.allclose(g, w, rtol=1e-8, atol=1e-12 * max(1.0, float(np.abs(w).max(initial=0))))
        for g, w in zip(got, want))


def same_bits(got, want):
    got, want = _parts(got), _parts(want)
    return len(got) == len(want) and all(g.tobytes() == w.tobytes() for g, w in zip(got, want))
