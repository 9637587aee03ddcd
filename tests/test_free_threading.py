"""The module on a free-threaded interpreter: its import turns the GIL on, as
the module's contract needs (every operation under the interpreter lock),
and with the GIL forced off (PYTHON_GIL=0, at the user's risk) nothing of the
module's own state crashes the interpreter.

The checks of the forced-off interpreter run in child processes, so that a
crash or a hang ends the child and not the test run; on builds with the GIL
the same children run with it.
"""
import os
import subprocess
import sys
from pathlib import Path

import pytest

from interpreter_lock import FREE_THREADED, GIL_WARNING, child_environment, free_threaded_only

TESTS = Path(__file__).parent


def run_child(args, gil_forced_off):
    env = child_environment(gil_forced_off)
    env["PYTHONPATH"] = os.pathsep.join([str(TESTS), env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, *args], env=env, capture_output=True, text=True,
                          timeout=600)


IMPORT = """
import sys, warnings
import numpy
before = sys._is_gil_enabled()
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import fitkern
print(before, sys._is_gil_enabled())
for w in caught:
    print(w.category.__name__, w.message)
"""


@free_threaded_only
def test_import_turns_the_gil_on_and_says_so():
    done = run_child(["-c", IMPORT], gil_forced_off=False)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    # NumPy runs without the GIL; fitkern's import turns it on.
    assert lines[0] == "False True"
    assert len(lines) == 2 and lines[1].startswith("RuntimeWarning " + GIL_WARNING), lines


@free_threaded_only
def test_gil_forced_off_stays_off():
    done = run_child(["-c", IMPORT], gil_forced_off=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, "False False\n", "")


# Eight threads call all three routines while others read, set and delete
# attributes; the cached entries are rebuilt and deleted again and again.
# Before the attribute dictionary was made safe for this, the child crashed
# (SIGSEGV) or hung within a second on a free-threaded build with the GIL
# forced off.
@pytest.mark.serial  # many threads at once, in a child
def test_calls_and_attribute_changes_on_many_threads():
    done = run_child([str(TESTS / "stress_attributes.py"), "1000", "8000"],
                     gil_forced_off=FREE_THREADED)
    assert done.returncode == 0, (done.returncode, done.stdout[-3000:], done.stderr[-3000:])
    words = done.stdout.split()
    assert words[0] == "survived" and words[-1] == ("no-gil" if FREE_THREADED else "gil"), words
