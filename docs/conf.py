"""Sphinx configuration of fitkern's documentation site.

    python -m pip install '.[docs]' && python -m sphinx -W -b html docs build/docs

The pages are the project's own Markdown files, read by myst-parser. The
reference manual is docs/reference.md itself; the README's user part, the
measurement notes of docs/targets.md, docs/chi2_plans.md and
docs/call_overhead.md, CONTRIBUTING.md and CHANGELOG.md come in by
inclusion, so each text has one source. The
tutorial's figure and summary are made anew by running the example, which
needs fitkern installed.
"""

import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
GENERATED = HERE / "_generated"

project = "fitkern"
author = "The fitkern developers"
copyright = "The fitkern developers"

extensions = ["myst_parser"]
source_suffix = {".md": "markdown"}
# targets.md is read where the code points to it, and by the site as part of
# kernel-targets.md.
exclude_patterns = ["_build", "_generated", "targets.md", "chi2_plans.md", "call_overhead.md"]
myst_heading_anchors = 3
html_theme = "furo"
html_title = "fitkern"


def tutorial_run() -> None:
    """The tutorial's figure and summary, as its default run makes them."""
    GENERATED.mkdir(exist_ok=True)
    run = subprocess.run(
        [
            sys.executable,
            str(HERE.parent / "examples" / "continuation.py"),
            "--quiet",
            "--out",
            str(GENERATED / "continuation.png"),
        ],
        capture_output=True,
        text=True,
        check=True,
    )
    summary = [line for line in run.stdout.splitlines() if not line.startswith("figure: ")]
    (GENERATED / "summary.txt").write_text("\n".join(summary) + "\n", encoding="utf-8")


tutorial_run()
