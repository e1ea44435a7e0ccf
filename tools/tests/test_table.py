"""The table of platforms: what it refuses, the names it makes, and the noxfile made from it.

These read the clone, not an installed module: the `tools` session runs them.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import common
import platform_table as table

ROOT = Path(__file__).resolve().parents[2]

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

MACHINES = ["x86_64", "aarch64"]
CPYTHONS = {"3.8": "python3.8", "3.13": "python3.13"}


@pytest.mark.parametrize("machine", MACHINES)
def test_a_pasted_copy_of_any_row_is_refused_with_both_rows_named(machine):
    rows = table.table(machine)
    for index, row in enumerate(rows):
        with pytest.raises(table.TableError) as refused:
            table.refuse_duplicates((*rows, row))
        message = str(refused.value)
        assert f"row {index + 1} ({row.name}:" in message
        assert f"row {len(rows) + 1} ({row.name}:" in message


@pytest.mark.parametrize("machine", MACHINES)
def test_each_platform_and_session_has_one_name_on_any_machine(machine):
    rows = table.platforms(CPYTHONS, machine)
    names = [row.name for row in rows]
    assert len(names) == len(set(names)), names
    sessions = [name for row in rows for name in row.session_names()]
    assert len(sessions) == len(set(sessions)), sessions


def test_nox_refuses_a_noxfile_whose_table_has_a_pasted_row(tmp_path):
    pytest.importorskip("nox")
    for name in ("tools", "tests"):
        shutil.copytree(ROOT / name, tmp_path / name, ignore=shutil.ignore_patterns("__pycache__"))
    for name in ("noxfile.py", "pyproject.toml"):
        shutil.copy2(ROOT / name, tmp_path / name)
    source = tmp_path / "tools" / "platform_table.py"
    text = source.read_text()
    row = "        Platform(BuiltPython(glibc_2_17), Native(), (TESTS,)),\n"
    assert text.count(row) == 1
    source.write_text(text.replace(row, row * 2))
    done = subprocess.run(
        [sys.executable, "-m", "nox", "-l"],
        cwd=tmp_path,
        env={**os.environ, "VELMORA_CACHE": str(tmp_path / "cache")},
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode != 0
    assert "both have the identifier cp313-glibc2.17-x86_64" in done.stdout + done.stderr


def test_the_oldest_cpython_is_the_abi_floor():
    with open(ROOT / "pyproject.toml", "rb") as file:
        requires = tomllib.load(file)["project"]["requires-python"]
    assert requires == ">={}.{}".format(*common.abi_floor())


def _nox_command():
    pytest.importorskip("nox")
    command = [sys.executable, "-m", "nox", "-l", "-f", str(ROOT / "noxfile.py")]
    # As root, with no network at all: listing must not reach one.
    if os.geteuid() == 0 and shutil.which("unshare"):
        command = ["unshare", "--net", *command]
    return command


def test_loading_the_noxfile_builds_nothing(tmp_path):
    cache = tmp_path / "cache"
    cache.mkdir()
    stored = sorted(ROOT.glob("build/*"))
    env = {**os.environ, "VELMORA_CACHE": str(cache)}
    done = subprocess.run(
        _nox_command(), env=env, cwd=ROOT, capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr
    assert list(cache.iterdir()) == []
    assert sorted(ROOT.glob("build/*")) == stored
    listed = {line.split()[1] for line in done.stdout.splitlines() if line[:2] in ("* ", "- ")}
    for row in table.table():
        for name in row.session_names():
            if "cp3X" not in name:
                assert name in listed, f"{row.name}'s session {name} is not listed"
