"""Every Python block of the README and docs/ runs. A block whose first line
names a file ("# feed.py") is written to that file, and the test files among
them run under pytest; any other block runs as a program against the
virtual host, set up as a machine with a microphone and a "firefox".

The documents stay true to the tree: their links lead somewhere, the README's
layout names every top-level folder, and each picture was rendered from its
current source."""

import html
import re
import shutil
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


LINK = re.compile(r"\]\(([^)\s]+)\)")


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda document: document.name)
def test_every_relative_link_leads_to_a_file_or_folder(document):
    targets = [target.split("#")[0] for target in LINK.findall(document.read_text())
               if "://" not in target and not target.startswith("#")]
    assert [target for target in targets if not (document.parent / target).exists()] == []


def test_the_readme_layout_has_a_row_for_every_top_level_folder():
    if shutil.which("git") is None or not (ROOT / ".git").exists():
        pytest.skip("needs the git checkout to know the tracked folders")
    tracked = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True, check=True).stdout
    folders = {path.split("/")[0] for path in tracked.splitlines() if "/" in path}
    readme = (ROOT / "README.md").read_text()
    layout = readme[readme.index("## Layout"):]
    layout = layout[:layout.index("\n## ")]
    rows = set(re.findall(r"^\| `([^`/]+)/` \|", layout, re.MULTILINE))
    assert folders - rows == set()


DIAGRAM_LABEL = re.compile(r'label="((?:[^"\\]|\\.)*)"')


@pytest.mark.parametrize("source", sorted((ROOT / "docs" / "diagrams").glob("*.dot")), ids=lambda path: path.stem)
def test_each_picture_shows_its_current_source(source):
    picture = source.with_suffix(".svg")
    shown = html.unescape(re.sub(r"<[^>]+>", "\n", picture.read_text()))
    lines = [line for label in DIAGRAM_LABEL.findall(source.read_text()) for line in label.split("\\n")]
    assert [line for line in lines if line not in shown] == [], "run script/diagrams"
    assert f"diagrams/{picture.name}" in (ROOT / "docs" / "architecture.md").read_text()
