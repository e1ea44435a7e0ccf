"""The keys of the cache's entries and of the built wheels follow the code that builds them.

Each case edits a copy of tools/ and names every entry again, in a fresh
interpreter: nothing is built.
"""

from __future__ import annotations

import ast
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest


ROOT = Path(__file__).resolve().parents[2]
NAMES = (
    "import json, platform_table\n"
    "names = {e.path.name for es in platform_table.entries('x86_64').values() for e in es}\n"
    "names |= {r.wheel.entry.name for r in platform_table.table('x86_64') if r.installs_wheel}\n"
    "print(json.dumps(sorted(names)))\n"
)


def _entries(tree: Path) -> set:
    env = {**os.environ, "VELMORA_CACHE": str(tree / "cache")}
    done = subprocess.run(
        [sys.executable, "-c", NAMES],
        cwd=tree / "tools",
        env=env,
        capture_output=True,
        text=True,
        check=True,
    )
    return set(json.loads(done.stdout))


@pytest.fixture
def tree(tmp_path):
    """A copy of the tools and of what they read from the clone."""
    shutil.copytree(
        ROOT / "tools", tmp_path / "tools", ignore=shutil.ignore_patterns("tests", "__pycache__")
    )
    for name in ("pyproject.toml", "CMakeLists.txt", "README.md", "LICENSE"):
        shutil.copy2(ROOT / name, tmp_path / name)
    return tmp_path


def _plant(function: str):
    """A statement added at the end of ``function``'s body."""

    def edit(source: str) -> str:
        [node] = [
            node
            for node in ast.walk(ast.parse(source))
            if isinstance(node, ast.FunctionDef) and node.name == function
        ]
        lines = source.splitlines(keepends=True)
        indent = " " * node.body[0].col_offset
        lines.insert(node.body[-1].end_lineno, f"{indent}_planted = None\n")
        return "".join(lines)

    return edit


def _replace(old: str, new: str):
    def edit(source: str) -> str:
        assert source.count(old) == 1, old
        return source.replace(old, new)

    return edit


INTERPRETERS = ("python-",)
WHEELS = ("cp38-", "cp313-")


@pytest.mark.parametrize(
    "module, edit, changed",
    [
        ("built_python.py", _plant("_host_options"), INTERPRETERS + WHEELS),
        ("built_python.py", _plant("_script"), INTERPRETERS + WHEELS),
        ("old_glibc.py", _plant("relocate"), ("libc-",) + INTERPRETERS + WHEELS),
        # A line of C in a string, which reads like a comment.
        (
            "old_glibc.py",
            _replace("#include <link.h>\n", "#include <link.h>\n#include <stdint.h>\n"),
            ("libc-",) + INTERPRETERS + WHEELS,
        ),
        ("debian_root.py", _plant("_build"), ("root-sid-",) + WHEELS),
        ("zig.py", _plant("compilers"), ("zig-",) + INTERPRETERS + WHEELS),
        ("wheels.py", _plant("for_another_python"), WHEELS),
        ("python_headers.py", _plant("_minors"), ("headers-",)),
        # What runs nothing changes nothing.
        (
            "built_python.py",
            _replace('    """The CPython release, "3.X"."""', '    """Its release."""  # a note'),
            (),
        ),
    ],
    ids=[
        "_host_options",
        "_script",
        "relocate",
        "a C source",
        "the Debian root's build",
        "zig's wrappers",
        "a cross build's settings",
        "the headers' versions",
        "a docstring and a comment",
    ],
)
def test_an_edit_of_a_builder_renames_exactly_the_entries_it_builds(tree, module, edit, changed):
    before = _entries(tree)
    path = tree / "tools" / module
    path.write_text(edit(path.read_text()))
    after = _entries(tree)
    renamed = {name for name in before if name not in after}
    expected = {name for name in before if name.startswith(changed)} if changed else set()
    assert renamed == expected
    assert len(after) == len(before)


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
