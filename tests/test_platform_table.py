"""The table of platforms (tools/platform_table.py), as CONTRIBUTING.md and nox show it.

These read the clone, not the installed module: they run wherever the
suite does, and the noxfile case where nox itself is installed (the `lint`
session).
"""

from __future__ import annotations

import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
DOCUMENT = ROOT / "CONTRIBUTING.md"


def _load_table():
    spec = importlib.util.spec_from_file_location(
        "platform_table", ROOT / "tools" / "platform_table.py"
    )
    assert spec and spec.loader
    module = importlib.util.module_from_spec(spec)
    # Registered first: its dataclasses look their module up by name.
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


table = _load_table()


@pytest.mark.parametrize("section", list(table.GENERATED))
def test_readme_shows_the_table_as_it_is(section):
    found = table.readme_sections(DOCUMENT.read_text(encoding="utf-8"))[section]
    assert found == table.GENERATED[section](), (
        f"CONTRIBUTING.md's {section} section is not the table's: "
        "`python tools/platform_table.py readme` writes it anew"
    )


def test_every_wheel_of_the_table_is_tested_on_some_row():
    tested = {(row.wheel, row.machine) for row in table.TABLE}
    assert tested == set(table.WHEEL_BUILDS)


def _nox_command():
    if importlib.util.find_spec("nox") is None:
        pytest.skip("nox is not installed here (the lint session runs this case)")
    command = [sys.executable, "-m", "nox", "-l", "-f", str(ROOT / "noxfile.py")]
    # As root, with no network at all: listing must not reach one.
    if os.geteuid() == 0 and shutil.which("unshare"):
        command = ["unshare", "--net", *command]
    return command


def test_loading_the_noxfile_builds_nothing(tmp_path):
    cache = tmp_path / "cache"
    cache.mkdir()
    env = {**os.environ, "VELMORA_CACHE": str(cache)}
    done = subprocess.run(
        _nox_command(), env=env, cwd=ROOT, capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr
    assert list(cache.iterdir()) == []
    listed = {line.split()[1] for line in done.stdout.splitlines() if line[:2] in ("* ", "- ")}
    for row in table.TABLE:
        for name in row.session_names():
            if ".X" not in name:
                assert name in listed, f"{row.name}'s session {name} is not listed"
