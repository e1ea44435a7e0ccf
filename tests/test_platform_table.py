"""The table of platforms (tools/platform_table.py), as the contributors' guide and nox show it.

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
sys.path.insert(0, str(ROOT / "tools"))
import common  # noqa: E402
import platform_table as table  # noqa: E402

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib


@pytest.mark.parametrize("machine", ["x86_64", "aarch64"])
def test_each_platform_has_one_name_on_any_machine(machine):
    # On the cross machine itself its rows would be the native ones twice over.
    rows = table.platforms({"3.8": "python3.8", "3.13": "python3.13"}, machine)
    names = [row.name for row in rows]
    assert len(names) == len(set(names)), names
    sessions = [name for row in rows for name in row.session_names()]
    assert len(sessions) == len(set(sessions)), sessions
    for row in rows:
        # A row installs a wheel of its own machine and C library.
        environment = row.environment
        assert (row.wheel.machine, row.wheel.c_library) == (
            environment.machine,
            environment.c_library,
        ), row.name


def test_the_oldest_cpython_is_the_abi_floor():
    with open(ROOT / "pyproject.toml", "rb") as file:
        requires = tomllib.load(file)["project"]["requires-python"]
    assert requires == ">={}.{}".format(*common.abi_floor())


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


def _git(tree, *arguments):
    subprocess.run(["git", *arguments], cwd=tree, check=True, capture_output=True)


@pytest.mark.parametrize("under_git", [True, False], ids=["a git clone", "a plain tree"])
def test_a_wheel_is_built_again_only_when_its_sources_change(tmp_path, under_git):
    import wheels

    tree = tmp_path / "tree"
    for name, text in {
        "pyproject.toml": "[project]\n",
        "src/module.cpp": "int x;\n",
        "tests/test_x.py": "def test_x(): pass\n",
        ".gitignore": "/build/\n*.o\n",
    }.items():
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        (tree / name).write_text(text)
    if under_git:
        if shutil.which("git") is None:
            pytest.skip("git is not installed here")
        _git(tree, "init", "-q")
        _git(tree, "add", "-A")

    def key():
        return wheels.sources_key(wheels.WHEEL_INPUTS, "recipe", root=tree)

    def sdist_key():
        return wheels.sources_key([], None, root=tree)

    first, sdist = key(), sdist_key()
    # What the build leaves changes neither.
    (tree / "build" / "out").mkdir(parents=True)
    (tree / "build" / "out" / "module.o").write_text("object")
    if under_git:
        (tree / "src" / "module.o").write_text("object")
    assert (key(), sdist_key()) == (first, sdist)
    # A test is in the sdist, not in the wheel.
    (tree / "tests" / "test_x.py").write_text("def test_x(): assert True\n")
    assert key() == first
    assert sdist_key() != sdist
    # A source changed, and one added that git does not know of yet.
    (tree / "src" / "module.cpp").write_text("int y;\n")
    second = key()
    assert second != first
    (tree / "src" / "new.cpp").write_text("int z;\n")
    assert key() != second
    assert wheels.sources_key(wheels.WHEEL_INPUTS, "another recipe", root=tree) != key()
