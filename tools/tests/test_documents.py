"""The documents' lists are the table's, and their prose names nothing the table does not make."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

import common
import documents
import platform_table

ROOT = Path(__file__).resolve().parents[2]

SECTIONS = [(document, name) for document, made in documents.SECTIONS.items() for name in made]


@pytest.mark.parametrize("document, name", SECTIONS, ids=[f"{d.name}:{n}" for d, n in SECTIONS])
def test_each_generated_list_is_what_the_table_makes(document, name):
    written = documents.sections(document.read_text(encoding="utf-8"), [name])[name]
    assert written, f"{document.name} has no generated section {name}"
    assert written == documents.SECTIONS[document][name](), (
        f"{document.name}'s {name} is stale: `make documents` writes it anew"
    )


# The noxfile's sessions that no row makes.
CHECKS = {"tools", "wheel", "sanitizers", "tsan", "lint"}


def _known_names():
    """Every name the table makes, on either machine, with the machine's CPythons each
    release from the floor on: rows, sessions, wheels, cache entries (their key KEY)."""
    floor = common.abi_floor()[1]
    found = {f"3.{minor}": "python" for minor in range(floor, 14)}
    names = set()
    for machine in documents.MACHINES:
        for row in [*platform_table.table(machine), *platform_table.platforms(found, machine)]:
            names |= {row.name, *row.session_names()}
            names |= {row.wheel.name} if row.installs_wheel else set()
        for listed in platform_table.entries(machine).values():
            names |= {re.sub(r"-[0-9a-f]{16}$", "-KEY", entry.path.name) for entry in listed}
    return names | CHECKS


# A backticked name that holds an interpreter's tag: cp313t-glibc-x86_64,
# tests-cp314-glibc-x86_64, python-cp313-musl-x86_64-KEY, cp38-abi3-...
MENTION = re.compile(r"`+((?:[a-z]+-)*(?:cp|pp)\d+t?-[\w.+-]*)`+")
# A session run by itself: `nox -s NAME`.
SESSION = re.compile(r"-s ([\w.-]+)")
WRITTEN = [
    ROOT / "README.md",
    ROOT / "CONTRIBUTING.md",
    ROOT / "Makefile",
    ROOT / "noxfile.py",
    *sorted((ROOT / "tools").glob("*.py")),
]


@pytest.mark.parametrize("path", WRITTEN, ids=[path.name for path in WRITTEN])
def test_the_prose_names_only_platforms_sessions_and_entries_that_exist(path):
    text = path.read_text(encoding="utf-8")
    named = set(MENTION.findall(text)) | set(SESSION.findall(text))
    unknown = sorted(named - _known_names())
    assert not unknown, f"{path.name} names what the table does not make: {unknown}"
