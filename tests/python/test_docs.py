"""Every Python block of the README and docs/ runs. A block whose first line
names a file ("# feed.py") is written to that file, and the test files among
them run under pytest; any other block runs as a program against the
virtual host, set up as a machine with a microphone and a "firefox"."""

import re
import subprocess
import sys

import pytest

from conftest import ROOT, subprocess_env

DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
BLOCK = re.compile(r"^```python\n(.*?)^```", re.DOTALL | re.MULTILINE)
FILE_NAME = re.compile(r"# (\w+\.py)\n")

MACHINE = """
import numpy as _np
from tessaro import testing as _testing
_host = _testing.VirtualHost()
_host.set_microphone_access("authorized")
_host.set_screen_capture_allowed(True)
_host.add_microphone(7, name="Desk Mic", default=True, signal=_testing.sine(440.0, 0.3))
_host.add_display(1)
_host.add_application(4242, "firefox", signal=_testing.sine(660.0, 0.2))
"""


def blocks(document):
    return BLOCK.findall(document.read_text())


PROGRAMS = [pytest.param(document, index, id=f"{document.name}-{index}")
            for document in DOCUMENTS for index, block in enumerate(blocks(document))
            if not FILE_NAME.match(block)]
FILE_SETS = [pytest.param(document, id=document.name) for document in DOCUMENTS
             if any(FILE_NAME.match(block) for block in blocks(document))]


@pytest.mark.parametrize("document, index", PROGRAMS)
def test_a_program_block_runs(document, index, tmp_path):
    program = MACHINE + blocks(document)[index]
    result = subprocess.run([sys.executable, "-c", program], cwd=tmp_path, env=subprocess_env(),
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("document", FILE_SETS)
def test_the_files_of_a_document_pass_their_tests(document, tmp_path):
    for block in blocks(document):
        name = FILE_NAME.match(block)
        if name:
            (tmp_path / name.group(1)).write_text(block)
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(tmp_path)],
                            cwd=tmp_path, env=subprocess_env(), capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert " passed" in result.stdout
