"""The table of platforms refuses what it cannot mean."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
import platform_table as table  # noqa: E402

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
    row = "        Platform(BuiltPython(glibc_2_17), native, (TESTS,)),\n"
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
