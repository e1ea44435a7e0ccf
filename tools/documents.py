"""Every list of the documents that a row of the table of platforms could contradict.

Each is a section of README.md or CONTRIBUTING.md between two markers,

    <!-- generated:NAME -->
    ...
    <!-- /generated:NAME -->

made here from the table (tools/platform_table.py), from the limits the suite
declares (tests/limits.py) and from the builders' own descriptions of their
entries, as they are on an x86-64 machine, which CI is. The prose around
them says nothing a row could contradict.

    python3 tools/documents.py write    write every section anew
    python3 tools/documents.py check    name each stale section; exit 1 if there is one

Neither needs more than the standard library (and tomli before 3.11), and
neither builds anything.
"""

from __future__ import annotations

import ast
import re
import sys
import textwrap
from pathlib import Path
from typing import Callable, Dict, Iterable, List, Tuple

import platform_table
from common import WHEEL_FLOORS, abi_floor, pyproject
from environments import EACH
from host_packages import Needs
from platform_table import CROSS_MACHINE, Platform, table, wheels
from wheels import C_LIBRARIES, MANYLINUX, Wheel

REPO = Path(__file__).resolve().parents[1]
README = REPO / "README.md"
CONTRIBUTING = REPO / "CONTRIBUTING.md"
# The documents are written for the machines CI runs on.
MACHINE = "x86_64"
MACHINES = (MACHINE, CROSS_MACHINE)
# How a person names the machines.
MACHINE_NAMES = {"x86_64": "x86-64", "aarch64": "64-bit Arm"}


def _names(names: Iterable[str]) -> str:
    return ", ".join(f"`{name}`" for name in names)


def _table(header: Tuple[str, ...], rows: Iterable[Iterable[str]]) -> str:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def _rows() -> Tuple[Platform, ...]:
    return table(MACHINE)


def _release(wheel: Wheel) -> str:
    """The CPython release of a version-specific wheel: "3.13"."""
    digits = wheel.abi.python[2:]
    return f"{digits[0]}.{digits[1:]}"


def _ordered(found: Iterable[Wheel]) -> List[Wheel]:
    return sorted(
        found,
        key=lambda w: (
            not w.abi.stable,
            w.abi.abi,
            w.family != MANYLINUX,
            MACHINES.index(w.machine),
        ),
    )


# --- README.md --------------------------------------------------------------------


def interpreters() -> str:
    """Which wheel each interpreter takes, and which build the sdist."""
    released = _ordered(wheels(_rows()))
    lines = []
    for wheel in released:
        machine = MACHINE_NAMES[wheel.machine]
        if wheel.abi.stable:
            interpreter = "CPython {}.{}+, {}".format(*abi_floor(), machine)
        else:
            interpreter = f"free-threaded CPython {_release(wheel)}, {machine}"
        floor = ".".join(map(str, WHEEL_FLOORS[wheel.family]))
        c_library = f"{wheel.c_library} {floor} or newer"
        lines.append((interpreter, c_library, f"`{wheel.name}`"))
    sdist = "none: pip builds the sdist"
    platforms = {(wheel.family, wheel.machine) for wheel in released}
    families = sorted({family for family, _ in platforms}, key=lambda f: f != MANYLINUX)
    releases = sorted({_release(w) for w in released if not w.abi.stable}, key=_version)
    for release in releases:
        had = {(w.family, w.machine) for w in released if _release(w) == release}
        for family in families:
            missing = sorted(
                (machine for f, machine in platforms - had if f == family), key=MACHINES.index
            )
            if not missing:
                continue
            on = f"free-threaded CPython {release} with {C_LIBRARIES[family]}"
            if len(missing) < len({m for f, m in platforms if f == family}):
                on += ", " + ", ".join(MACHINE_NAMES[m] for m in missing)
            lines.append((on, C_LIBRARIES[family], sdist))
    any_c_library = " or ".join(C_LIBRARIES[family] for family in families)
    later = _next(releases[-1]) + " and later" if releases else "every release"
    lines.append((f"free-threaded CPython {later}", any_c_library, sdist))
    lines.append(("PyPy", any_c_library, sdist))
    return _table(("interpreter", "C library", "wheel"), lines)


def _version(release: str) -> Tuple[int, ...]:
    return tuple(int(part) for part in release.split("."))


def _next(release: str) -> str:
    major, minor = _version(release)
    return f"{major}.{minor + 1}"


# --- CONTRIBUTING.md --------------------------------------------------------------


def wheels_built() -> str:
    rows = _rows()
    lines = []
    for wheel in _ordered(wheels(rows)):
        tested = [row.name for row in rows if row.installs_wheel and row.wheel == wheel]
        lines.append((f"`{wheel.name}`", wheel.route.describe(), _names(tested)))
    return _table(("wheel", "built", "tested on"), lines)


def artifacts() -> str:
    version = f"-{pyproject()['project']['version']}-"
    lines = [("`velmora-<version>.tar.gz`", "the sdist, from the tree", "")]
    for wheel in _ordered(wheels(_rows())):
        name = wheel.file_name.replace(version, "-<version>-")
        lines.append((f"`{name}`", wheel.route.describe(), "; ".join(wheel.needs().root)))
    return _table(("file in `dist/`", "built", "needs root for"), lines)


def needs() -> str:
    """What each row's sessions need of the machine, which they install where missing."""
    lines = []
    for row in _rows():
        found = Needs()
        for suite in row.sessions:
            found |= row.needs(suite)
        lines.append((f"`{row.name}`", _names(found.packages), "; ".join(found.root)))
    return _table(("platform", "Debian packages", "root, for"), lines)


def _sessions(row: Platform) -> str:
    """The row's sessions, and on which of this machine's CPythons where not each."""
    shown = []
    for suite in row.sessions:
        on = " and ".join(f"the {place}" for place in suite.interpreters if place != EACH)
        shown.append(f"`{row.session_name(suite)}`" + (f" (on {on})" if on else ""))
    return ", ".join(shown)


def tested() -> str:
    lines = []
    for row in _rows():
        about = row.environment.describe(MACHINE)
        lines.append(
            (
                f"`{row.name}`",
                row.environment.machine,
                about.c_library,
                about.interpreters,
                about.runs_in,
                _sessions(row),
            )
        )
    return _table(
        ("platform", "machine", "C library", "interpreters", "runs in", "sessions"), lines
    )


def _limits():
    """The limits the suite declares (tests/limits.py, which needs no pytest)."""
    tests = str(REPO / "tests")
    if tests not in sys.path:
        sys.path.append(tests)
    import limits

    return limits


def _facts(row: Platform, facts_type):
    environment = row.environment
    version = environment.c_library_version
    glibc = None
    if environment.c_library == "glibc" and version:
        glibc = tuple(int(part) for part in version.split(".")[:2])
    return facts_type(
        c_library=environment.c_library,
        glibc_version=glibc,
        emulated=environment.machine != MACHINE,
        free_threaded=environment.free_threaded,
    )


def limits() -> str:
    declared = _limits()
    rows = _rows()
    lines = []
    for limit in declared.LIMITS:
        where = [row.name for row in rows if limit.applies(_facts(row, declared.Facts))]
        if where:
            outcome = "expected to fail" if limit.expected_failure else "skipped"
            lines.append((f"{limit.cases} ({outcome})", _names(where), limit.because))
    return _table(("cases", "on", "because"), lines)


def cache_entries() -> str:
    """Every entry the sessions take from the cache, its key as KEY."""
    seen: Dict[str, Tuple[str, str]] = {}
    for listed in platform_table.entries(MACHINE).values():
        for entry in listed:
            name = re.sub(r"-[0-9a-f]{16}$", "-KEY", entry.path.name)
            builder = f"[`tools/{entry.builder}`](tools/{entry.builder})"
            seen.setdefault(name, (entry.holds, builder))
    return _table(("entry", "holds", "made by"), ((f"`{n}`", *about) for n, about in seen.items()))


# The row the guide shows as its example of one, by the comment above it in
# tools/platform_table.py.
EXAMPLE_MARK = re.compile(r"^\s*# The guide's example row: (\S+)$", re.MULTILINE)


def example() -> str:
    """The example row's code as the table has it, and the names made from it."""
    source = Path(platform_table.__file__).read_text(encoding="utf-8")
    [mark] = list(EXAMPLE_MARK.finditer(source))
    line = source[: mark.start()].count("\n") + 2
    [call] = [
        node
        for node in ast.walk(ast.parse(source))
        if isinstance(node, ast.Call) and getattr(node.func, "id", "") == "Platform"
        if node.lineno == line
    ]
    code = textwrap.dedent(ast.get_source_segment(source, call, padded=True) or "")
    [row] = [row for row in _rows() if row.name == mark.group(1)]
    interpreter = [
        entry.path.name for entry in row.environment.entries() if row.name in entry.path.name
    ]
    entries = [re.sub(r"-[0-9a-f]{16}$", "-KEY", name) for name in interpreter]
    return (
        f"```python\n{code}\n```\n\n"
        f"names itself `{row.name}`, gets the sessions {_names(row.session_names())}, its "
        f"interpreter the cache entry {_names(entries)}, and installs the wheel "
        f"`{row.wheel.name}`."
    )


SECTIONS: Dict[Path, Dict[str, Callable[[], str]]] = {
    README: {"interpreters": interpreters},
    CONTRIBUTING: {
        "needs": needs,
        "artifacts": artifacts,
        "wheels": wheels_built,
        "tested": tested,
        "limits": limits,
        "example": example,
        "cache": cache_entries,
    },
}


def _marked(name: str) -> "re.Pattern[str]":
    return re.compile(rf"(<!-- generated:{name} -->\n)(.*?)(<!-- /generated:{name} -->)", re.DOTALL)


def sections(text: str, names: Iterable[str]) -> Dict[str, str]:
    """The generated sections of a document's text, by name ("" where one is missing)."""
    found = {}
    for name in names:
        match = _marked(name).search(text)
        found[name] = match.group(2).rstrip("\n") if match else ""
    return found


def stale() -> List[str]:
    """The sections that are not what the table makes, as DOCUMENT:NAME."""
    found = []
    for document, made in SECTIONS.items():
        written = sections(document.read_text(encoding="utf-8"), made)
        found += [
            f"{document.name}:{name}" for name, make in made.items() if written[name] != make()
        ]
    return found


def write() -> None:
    for document, made in SECTIONS.items():
        text = document.read_text(encoding="utf-8")
        for name, make in made.items():
            if not _marked(name).search(text):
                raise ValueError(f"{document.name} has no <!-- generated:{name} --> section")
            text = _marked(name).sub(
                lambda m, make=make: m.group(1) + make() + "\n" + m.group(3), text
            )
        document.write_text(text, encoding="utf-8")


def main(argv: List[str]) -> int:
    if argv == ["write"]:
        write()
        return 0
    if argv == ["check"]:
        found = stale()
        for name in found:
            print(
                f"{name} is stale: `python3 tools/documents.py write` makes it anew",
                file=sys.stderr,
            )
        return 1 if found else 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
