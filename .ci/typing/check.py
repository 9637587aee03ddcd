"""Type checks of CI: the examples are clean under mypy --strict against the
installed stub of fitkern, the stub refuses the probe's misuses, and
mypy.stubtest finds the stub and the built module alike (every name of one
in the other, with the same kinds).

    python .ci/typing/check.py

Runs mypy from a scratch directory, where only the installed stub can serve
fitkern, never the one in the source tree, and only the installed module.
"""

import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

from mypy import api

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
# Line of the probe, and a piece of the error that mypy must give there.
PROBE_ERRORS = [
    (9, 'has type "float", variable has type "str"'),
    (11, 'Missing positional argument "wb"'),
    (12, 'Unexpected keyword argument "extra"'),
    (13, "ndarray"),
]


def mypy(*paths, cache):
    out, err, status = api.run(
        ["--config-file", str(ROOT / "pyproject.toml"), "--cache-dir", str(cache), *map(str, paths)]
    )
    errors = re.findall(r"^(\S+?):(\d+): error: (.*)$", out, re.M)
    return status, [(Path(f).name, int(n), text) for f, n, text in errors], out + err


def main():
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        cache = Path(scratch) / "cache"
        os.chdir(scratch)
        status, errors, text = mypy(ROOT / "examples", cache=cache)
        if status != 0:
            failures.append("the examples do not type-check:\n" + text)
        status, errors, text = mypy(HERE / "stub_probe.py", cache=cache)
        got = sorted((n, message) for name, n, message in errors)
        if [n for n, _ in got] != [n for n, _ in PROBE_ERRORS] or not all(
            piece in message for (_, piece), (_, message) in zip(PROBE_ERRORS, got)
        ):
            failures.append("the stub does not refuse exactly the probe's misuses:\n" + text)
        stubtest = subprocess.run(
            [sys.executable, "-m", "mypy.stubtest", "fitkern"], capture_output=True, text=True
        )
        if stubtest.returncode != 0:
            failures.append("the stub and the module differ:\n" + stubtest.stdout + stubtest.stderr)
    for failure in failures:
        print(failure)
    print("type checks:", "FAILED" if failures else "ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
