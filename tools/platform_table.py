"""Every platform the module is built for and tested on, as one table.

A row says what a platform is (the machine, the C library and its version),
where its interpreters come from, which wheel it installs, how the suite
runs there, and what cannot run there and why. The noxfile makes its test
sessions from these rows and prepares each row's environment only when one
of its sessions runs; CONTRIBUTING.md's tables of wheels and of where the
module is tested are made from them (`python tools/platform_table.py readme`),
and a test checks that they still agree.

Adding a platform is adding a row here, and a builder for its environment
where none of the existing ones serves (tools/debian_root.py,
tools/arm64_root.py, tools/built_python.py, tools/old_glibc.py).

Nothing here builds or runs anything.
"""

from __future__ import annotations

import platform as _platform
import re
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Tuple

# The machine the sessions run on, and the other architecture its wheels
# are cross-built for and tested on under emulation.
MACHINE = _platform.machine()
CROSS_MACHINE = "aarch64"
# The tables are written for the machines CI runs on.
README_MACHINE = "x86_64"
NATIVE = "native"

# The wheels' C library floors: what `manylinux_2_17` and `musllinux_1_2` promise.
WHEEL_FLOORS = {"manylinux": (2, 17), "musllinux": (1, 2)}


@dataclass(frozen=True)
class Session:
    """One nox session of a row, and what it does there."""

    name: str
    does: str = "the release wheel and the whole suite"


@dataclass(frozen=True)
class Platform:
    name: str
    machine: str  # NATIVE or CROSS_MACHINE
    c_library: str  # "glibc" or "musl"
    c_library_version: str
    interpreters: str
    # Where the interpreters come from: "machine", "debian-root",
    # "built" (from Debian's source packages) or "emulated" (a root's,
    # run under qemu-user).
    source: str
    wheel: str  # the wheel family it installs: "manylinux" or "musllinux"
    runner: str  # "venv", "chroot" or "qemu-user"
    sessions: Tuple[Session, ...]
    # What cannot run there, each with the reason.
    cannot_run: Tuple[Tuple[str, str], ...] = ()
    needs_root: bool = True
    # What prepares its environment: the builder's file in tools/, and the
    # name the builder knows it by.
    builder: str = ""
    target: str = ""

    def machine_name(self, native: str = MACHINE) -> str:
        return native if self.machine == NATIVE else self.machine

    def wheel_tag(self, native: str = MACHINE) -> str:
        major, minor = WHEEL_FLOORS[self.wheel]
        return f"{self.wheel}_{major}_{minor}_{self.machine_name(native)}"

    def session_names(self) -> List[str]:
        return [session.name for session in self.sessions]

    def unavailable_reason(self) -> Optional[str]:
        """Why this row cannot be had on this machine, or None."""
        if self.machine != NATIVE and MACHINE == self.machine:
            return f"this machine is {MACHINE}: the native sessions test that wheel"
        if self.needs_root and sys.platform != "linux":
            return f"{self.name} needs Linux"
        return None


FAKED_VERSION = (
    "the cases that take the posix_spawnp path by a faked glibc version",
    "this glibc's posix_spawnp is the one the module avoids; every case runs on the fork path",
)
NO_GLIBC_VERSION = (
    "the cases that choose the path by a faked glibc version, and the version table",
    "musl has no version to read: every call takes posix_spawnp",
)
GLIBC_RESERVED = (
    "the case on the two signals glibc keeps for itself (32 and 33)",
    "they are glibc's",
)
EMULATION = (
    (
        "the cases that need glibc's posix_spawnp to report a failed exec (expected failures)",
        "qemu-user makes its shared-memory child a plain fork (musl's reports through a pipe)",
    ),
    (
        "the cases on a child that shares the caller's memory: a caller too large to copy, "
        "signals 32 and 33 blocked in it, setuid across threads",
        "qemu-user forks such a child, keeps 32 and 33 for itself, and changes one thread's ids",
    ),
    (
        "a signal ignored since the interpreter started, in the agent (expected failure)",
        "qemu-user puts its own handler on it",
    ),
    ("memcheck and the sdist build", "one interpreter, under emulation"),
)

TABLE: Tuple[Platform, ...] = (
    Platform(
        name="machine",
        machine=NATIVE,
        c_library="glibc",
        c_library_version="of the machine (2.36 on Debian 12)",
        interpreters="every CPython 3.8+ on PATH and under `pyenv root`",
        source="machine",
        wheel="manylinux",
        runner="venv",
        sessions=(
            Session("tests-3.X", "the release wheel and the whole suite, on each"),
            Session("memcheck-3.X", "every path under valgrind memcheck, oldest and newest"),
            Session("sdist", "the sdist built with the machine's GCC, oldest"),
            Session("sanitizers", "the sdist built with ASan and UBSan, newest"),
        ),
        needs_root=False,
    ),
    Platform(
        name="sid",
        machine=NATIVE,
        c_library="glibc",
        c_library_version="of Debian unstable",
        interpreters="CPython 3.14+ of Debian unstable, release and debug builds, and PyPy",
        source="debian-root",
        wheel="manylinux",
        runner="chroot",
        sessions=(
            Session("tests-sid", "the release wheel and the whole suite, on each release build"),
            Session(
                "tests-sid-debug", "the release wheel and the whole suite, on each debug build"
            ),
            Session("memcheck-sid", "every path under valgrind memcheck, newest release build"),
            Session("sdist-gcc-sid", "the sdist built with its GCC, newest release build"),
            Session("sdist-clang-sid", "the sdist built with its clang, newest release build"),
            Session("sdist-pypy-sid", "the sdist built on PyPy"),
        ),
        builder="debian_root.py",
    ),
    *(
        Platform(
            name=f"glibc{version}",
            machine=NATIVE,
            c_library="glibc",
            c_library_version=f"{version}, built from source",
            interpreters=(
                "CPython 3.13, built from Debian's sources against glibc 2.17"
                if version == "2.17"
                else "the CPython 3.13 of `glibc2.17`, pointed at this glibc"
            ),
            source="built",
            wheel="manylinux",
            runner="venv",
            sessions=(Session(f"tests-glibc{version}"),),
            cannot_run=(FAKED_VERSION,),
            builder="old_glibc.py, built_python.py",
            target=f"cp313-glibc{version}-{MACHINE}",
        )
        # 2.27 before 2.23: the last glibc before 2.28, whose posix_spawnp
        # the module avoids for its own reasons, matters more.
        for version in ("2.17", "2.27", "2.23")
    ),
    Platform(
        name="musl",
        machine=NATIVE,
        c_library="musl",
        c_library_version="of Debian's musl-tools (1.2.3 on Debian 12)",
        interpreters="CPython 3.13, built from Debian's sources against musl",
        source="built",
        wheel="musllinux",
        runner="venv",
        sessions=(Session("tests-musl"),),
        cannot_run=(NO_GLIBC_VERSION, GLIBC_RESERVED),
        builder="built_python.py",
        target=f"cp313-musl-{MACHINE}",
    ),
    Platform(
        name="aarch64-emulated",
        machine=CROSS_MACHINE,
        c_library="glibc",
        c_library_version="of Debian 12 for arm64 (2.36)",
        interpreters="CPython 3.11 of an arm64 Debian 12 root",
        source="emulated",
        wheel="manylinux",
        runner="qemu-user",
        sessions=(Session("tests-aarch64-emulated"),),
        cannot_run=EMULATION,
        builder="arm64_root.py",
    ),
    Platform(
        name="musl-aarch64-emulated",
        machine=CROSS_MACHINE,
        c_library="musl",
        c_library_version="of Debian 13 for arm64 (1.2.5)",
        interpreters="CPython 3.13, cross-built from Debian's sources against musl",
        source="emulated",
        wheel="musllinux",
        runner="qemu-user",
        sessions=(Session("tests-musl-aarch64-emulated"),),
        cannot_run=(NO_GLIBC_VERSION, GLIBC_RESERVED, *EMULATION[1:]),
        builder="built_python.py",
        target=f"cp313-musl-{CROSS_MACHINE}",
    ),
)

BY_NAME = {row.name: row for row in TABLE}


# --- the README's tables ------------------------------------------------------------

WHEEL_BUILDS = {
    ("manylinux", NATIVE): "natively, with the machine's GCC",
    ("manylinux", CROSS_MACHINE): "cross-built with Debian's `g++-aarch64-linux-gnu`",
    ("musllinux", NATIVE): "by the musl CPython's `python -m build`, with zig's compilers",
    ("musllinux", CROSS_MACHINE): "cross-built with zig's compilers for `aarch64-linux-musl`",
}
RUNNERS = {
    "venv": "a virtual environment",
    "chroot": "a Debian root, with chroot",
    "qemu-user": "qemu-user, in an emulated interpreter",
}


def _sessions(row: Platform) -> str:
    return ", ".join(f"`{name}`" for name in row.session_names())


def wheels_table(native: str = README_MACHINE) -> str:
    lines = ["| wheel | built | tested on |", "|---|---|---|"]
    for (family, machine), built in WHEEL_BUILDS.items():
        rows = [row for row in TABLE if (row.wheel, row.machine) == (family, machine)]
        tested = ", ".join(f"`{row.name}`" for row in rows)
        lines.append(f"| `{rows[0].wheel_tag(native)}` | {built} | {tested} |")
    return "\n".join(lines)


def tested_table(native: str = README_MACHINE) -> str:
    lines = [
        "| platform | machine | C library | interpreters | runs in | sessions |",
        "|---|---|---|---|---|---|",
    ]
    for row in TABLE:
        lines.append(
            f"| `{row.name}` | {row.machine_name(native)} "
            f"| {row.c_library} {row.c_library_version} | {row.interpreters} "
            f"| {RUNNERS[row.runner]} | {_sessions(row)} |"
        )
    return "\n".join(lines)


def limits_table() -> str:
    lines = ["| platform | cannot run | because |", "|---|---|---|"]
    for row in TABLE:
        for what, why in row.cannot_run:
            lines.append(f"| `{row.name}` | {what} | {why} |")
    return "\n".join(lines)


GENERATED = {"wheels": wheels_table, "tested": tested_table, "limits": limits_table}


def _marked(name: str) -> "re.Pattern[str]":
    return re.compile(rf"(<!-- platforms:{name} -->\n)(.*?)(<!-- /platforms:{name} -->)", re.DOTALL)


def readme_sections(text: str) -> Dict[str, str]:
    """The generated sections of a README text, by name."""
    sections = {}
    for name in GENERATED:
        match = _marked(name).search(text)
        sections[name] = match.group(2).rstrip("\n") if match else ""
    return sections


def with_generated_sections(text: str) -> str:
    for name, make in GENERATED.items():
        text = _marked(name).sub(lambda m, make=make: m.group(1) + make() + "\n" + m.group(3), text)
    return text


def main(argv: List[str]) -> int:
    if argv == ["readme"]:
        readme = Path(__file__).resolve().parents[1] / "CONTRIBUTING.md"
        readme.write_text(with_generated_sections(readme.read_text(encoding="utf-8")))
        return 0
    if argv == ["list"]:
        for row in TABLE:
            print(f"{row.name}: {', '.join(row.session_names())}")
        return 0
    print("usage: python tools/platform_table.py readme|list", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
