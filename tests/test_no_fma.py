"""The installed extension holds no fused multiply-add instruction.

The kernels' results are defined with every product rounded before it is
added; a contracted a*b+c would change the last bits on the targets that
have FMA and not on the others.
"""
import re
import shutil
import subprocess

import pytest

import fitkern

# x86-64 FMA3/FMA4 and AVX-512 forms, and AArch64's fused forms.
FUSED = re.compile(r"\t(vfn?m(?:add|sub)\w*|fn?m(?:add|sub)|fml[as])\s")
DIVISION = re.compile(r"\t(v?divsd|vdivpd|fdiv)\s")


@pytest.mark.skipif(shutil.which("objdump") is None, reason="objdump is not installed")
def test_extension_has_no_fused_multiply_add():
    listing = subprocess.run(
        ["objdump", "-d", "--no-show-raw-insn", fitkern.__file__],
        capture_output=True, text=True, check=True,
    ).stdout
    # The installed module is stripped; its divisions show that the kernels'
    # code is in the listing, so the search below has something to search.
    assert DIVISION.search(listing), "no division instruction found in the disassembly"
    fused = sorted({m.group(1) for m in FUSED.finditer(listing)})
    assert not fused, f"fused multiply-add instructions in {fitkern.__file__}: {fused}"
