"""Random shapes against the model of the extent test.

chi2 serves as the probe: `gweigh` is a rank-1 argument with a free extent
that binds nvary, `vary` one whose extent is asked as nvary, and `ifunr` a
rank-2 argument asked as (free, nom). For every shape, ranks 0 to 3 and
lengths 0 and 1 included, the module's decision, its stderr line and
exception must be those of conversion_model, and an accepted shape must bind
the extent that the model gives.
"""
import math
import re

import numpy as np
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

from conversion_model import fit_extents, observe, predict, same_outcome

HUGE = (2**31, 2**32 + 1)  # beyond a 32-bit dimension variable

small_shapes = st.lists(st.sampled_from([0, 1, 2, 3, 5]), min_size=0, max_size=3)


@st.composite
def shapes(draw):
    shape = draw(small_shapes)
    if shape and draw(st.integers(0, 9)) == 0:
        shape[draw(st.integers(0, len(shape) - 1))] = draw(st.sampled_from(HUGE))
    return tuple(shape)


def array_of(shape, values):
    """An array of `shape`; huge ones are views of one element."""
    if math.prod(shape) > 10**6:
        return np.broadcast_to(1.0, shape)
    return values(math.prod(shape)).reshape(shape, order="F")


def probe_settings(f):
    return settings(max_examples=300, deadline=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture])(f)


def check(kwargs, capfd):
    got, want = observe("chi2", kwargs, capfd), predict("chi2", kwargs)
    assert same_outcome("chi2", got, want), f"got {got.describe()}, model {want.describe()}"
    event(re.sub(r"\d+", "N", got.stderr.split(" but")[0].split(",")[0]) if got.stderr
          else got.exc_type.__name__ if got.failed else "accepted")
    return got


@probe_settings
@given(gshape=shapes(), vshape=shapes())
def test_rank1_free_then_asked(gshape, vshape, capfd):
    # Huge arrays are refused before anything is copied (vary's asked extent
    # is small whenever gweigh passes).
    assert math.prod(gshape) <= 10**6 or fit_extents(gshape, [-1])[1] is not None
    # Distinct powers of two: nrm tells exactly which weights the kernel read.
    gweigh = array_of(gshape, lambda n: 2.0 ** np.arange(n))
    vary = array_of(vshape, np.ones)
    one = np.ones((1, 1))
    check(dict(gweigh=gweigh, vary=vary, gwfix=[], fixed=[], sqmc=np.ones((1, 4)),
               ifunr=one, ifuni=one, ders=one, expand=[0.5], expand_sig=[2.0]), capfd)


@probe_settings
@given(nom=st.integers(0, 3), shape=shapes())
def test_rank2_free_and_asked(nom, shape, capfd):
    extents, line = fit_extents(shape, [-1, nom])
    assert line is not None or math.prod(shape) <= 10**6
    # A later argument two rows longer than the bound nal is refused with a
    # line that names the nal which the module bound.
    nal = extents[0] if line is None else 1
    got = check(dict(gweigh=[], vary=[], gwfix=[], fixed=[], sqmc=np.ones((nom, 4)),
                     ifunr=array_of(shape, np.arange), ifuni=np.zeros((nal + 2, nom)),
                     ders=np.zeros((nal, 1)), expand=[0.0], expand_sig=[1.0]), capfd)
    refused_at = "ifunr" if line is not None else "ifuni"
    assert f"`{refused_at}'" in got.message
