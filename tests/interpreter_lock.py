"""What the tests need to know of the interpreter lock: whether this is a
free-threaded build, the warning that such a build gives when it imports
fitkern, and the environment of a child process with the GIL forced off.

A free-threaded interpreter turns the GIL on, and warns so, when it imports a
module that has not declared that it runs without it. fitkern does not
declare it: every operation of the module runs under the interpreter lock.
"""
import contextlib
import os
import re
import sysconfig
import warnings

import pytest

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
free_threaded_only = pytest.mark.skipif(
    not FREE_THREADED, reason="needs a free-threaded CPython (configure --disable-gil)")

GIL_WARNING = "The global interpreter lock (GIL) has been enabled to load module 'fitkern'"
# As a -W option or a PYTHONWARNINGS entry, whose message is matched
# literally from its start.
GIL_WARNING_FILTER = f"ignore:{GIL_WARNING}:RuntimeWarning"


@contextlib.contextmanager
def gil_warning_ignored():
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=re.escape(GIL_WARNING), category=RuntimeWarning)
        yield


def child_environment(gil_forced_off=False):
    """This process's environment, with PYTHON_GIL=0 if asked (free-threaded
    builds only: others refuse to start with it)."""
    env = dict(os.environ)
    if gil_forced_off:
        env["PYTHON_GIL"] = "0"
    return env
