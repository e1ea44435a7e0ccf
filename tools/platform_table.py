"""Every platform the module is built for and tested on, as one table.

A row is an environment (tools/environments.py: this machine's CPythons, a
Debian root's interpreter, an emulated root's, a CPython built from
source), the route that builds the wheel it installs (tools/wheels.py; the
wheel itself is the environment's) and its sessions. Its identifier comes
from the environment, in one grammar
(tools/common.py: ``cp313-glibc2.17-x86_64``, ``cp314-glibc-x86_64-debug``,
``pp311-glibc-x86_64``), and what is the row's own is named from it by
``common.named``: its sessions (``tests-cp313-glibc2.17-x86_64``), its
interpreter's cache entry (``python-cp313-glibc2.17-x86_64-KEY``), its
directories in the clone. What rows share is named by what it is: a root
(``root-sid-x86_64-KEY``), a C library (``libc-glibc2.17-x86_64-KEY``), a
wheel as the wheel builder names it (``cp38-abi3-manylinux_2_17_x86_64``).

The noxfile makes every test session from these rows and prepares a row's
environment only when one of its sessions runs. Every list of the documents
that a row could contradict is made from them (tools/documents.py), and a
test fails when one is stale.

Nothing here builds or runs anything.
"""

from __future__ import annotations

import platform as _platform
import sys
from dataclasses import dataclass, replace
from typing import TYPE_CHECKING, Dict, List, Optional, Sequence, Tuple

from built_python import HOST_GCC, MUSL_GCC, OLD_GLIBC, ZIG_CC, Target
import debian_root
from common import named
from host_packages import Needs
from environments import (
    EACH,
    NEWEST,
    OLDEST,
    SDIST,
    WHEEL,
    BuiltPython,
    DebianRoot,
    EmulatedRoot,
    Environment,
    Host,
    Suite,
)
from wheels import ByInterpreter, Cross, Native, Route, Wheel, wheel_for

if TYPE_CHECKING:
    import cache

HOST = _platform.machine()
# The other architecture: its wheels are cross-built here and tested under emulation.
CROSS_MACHINE = "aarch64"


@dataclass(frozen=True)
class Platform:
    """A row: an environment, how the wheel it installs is built, and its sessions.

    The wheel itself (its ABI, tags and C library family) is the
    environment's: only how it is built is the row's to say.
    """

    environment: Environment
    route: Optional[Route]  # None where the row installs only the sdist
    sessions: Tuple[Suite, ...]

    @property
    def name(self) -> str:
        return self.environment.name

    @property
    def wheel(self) -> Wheel:
        if self.route is None:
            raise TableError(f"{self.name} installs no wheel: it has no route for one")
        return wheel_for(self.environment, self.route)

    @property
    def caps(self) -> Tuple[str, ...]:
        """Bounds on the test requirements where their newest releases have no wheels for
        the row's interpreter (pip would compile them, with Rust). PEP 508 has no marker
        for a free-threaded CPython, so the table says it."""
        if not self.environment.free_threaded:
            return ()
        return FREE_THREADED_CAPS[self.environment.release]

    def session_name(self, suite: Suite) -> str:
        return named(suite.kind, self.name)

    def session_names(self) -> List[str]:
        return [self.session_name(suite) for suite in self.sessions]

    @property
    def installs_wheel(self) -> bool:
        return any(suite.install == WHEEL for suite in self.sessions)

    def needs(self, suite: Suite) -> Needs:
        """What ``suite`` needs of this machine: its environment's and its wheel's."""
        wheel = self.wheel.needs() if suite.install == WHEEL else Needs()
        return self.environment.needs(suite) | wheel

    def unavailable(self, suite: Suite) -> Optional[str]:
        """Why ``suite`` cannot run on this row here, or None."""
        reason = self.environment.unavailable()
        if reason is None and suite.install != SDIST:
            reason = self.wheel.unavailable()
        return reason


TESTS = Suite("tests", "the release wheel and the whole suite")
MEMCHECK = Suite("memcheck", "every path under valgrind memcheck", memcheck=True)
MACHINE_SUITES = (
    TESTS,
    replace(MEMCHECK, interpreters=(OLDEST, NEWEST)),
    Suite(
        "sdist",
        "the sdist built with the machine's GCC and the whole suite",
        install=SDIST,
        interpreters=(OLDEST,),
    ),
)
# Of Debian unstable's CPythons, the newest also runs memcheck and builds the
# sdist with each of the root's compilers.
NEWEST_ROOT_SUITES = (
    TESTS,
    MEMCHECK,
    *(
        Suite(
            f"sdist-{compiler}",
            f"the sdist built with the root's {name} and the whole suite",
            install=SDIST,
            compiler=compiler,
        )
        for compiler, name in (("gcc", "GCC"), ("clang", "clang"))
    ),
)
PYPY_SUITES = (Suite("sdist", "the sdist built on PyPy and the whole suite", install=SDIST),)
FREE_THREADED_SUITES = (
    TESTS,
    Suite("sdist", "the sdist built with the machine's GCC and the whole suite", install=SDIST),
)
# The last releases with wheels for each free-threaded CPython release.
FREE_THREADED_CAPS = {"3.13": ("hypothesis<6.156", "mypy<1.19")}


def free_threaded(target: Target) -> Target:
    """``target`` built without the GIL: configure's option, and the ABI flag it shows."""
    return replace(target, configure=(*target.configure, "--disable-gil"), abiflags="t")


def table(machine: str = HOST) -> Tuple[Platform, ...]:
    """The rows, for a host that is ``machine``."""
    glibc_2_17 = Target(machine, "glibc", OLD_GLIBC, c_library_version="2.17")
    musl = BuiltPython(Target(machine, "musl", MUSL_GCC))
    free_musl = BuiltPython(free_threaded(musl.target))
    machine_free_threaded = BuiltPython(free_threaded(Target(machine, "glibc", HOST_GCC)))
    # The free-threaded wheel is built by the free-threaded CPython with the
    # machine's GCC, as the abi3 one is with the sessions' own: auditwheel
    # holds both to the floor.
    by_free_threaded = ByInterpreter(machine_free_threaded)
    newest = debian_root.CPYTHONS[-1]
    rows = (
        Platform(Host(machine=machine), Native(), MACHINE_SUITES),
        # Debian unstable's interpreters, in one root.
        *(
            Platform(
                DebianRoot("sid", release, machine=machine),
                Native(),
                NEWEST_ROOT_SUITES if release == newest else (TESTS,),
            )
            for release in debian_root.CPYTHONS
        ),
        *(
            Platform(DebianRoot("sid", release, debug=True, machine=machine), Native(), (TESTS,))
            for release in debian_root.CPYTHONS
        ),
        Platform(
            DebianRoot("sid", debian_root.PYPY_RELEASE, "pypy", machine=machine),
            None,
            PYPY_SUITES,
        ),
        Platform(BuiltPython(glibc_2_17), Native(), (TESTS,)),
        # 2.27 before 2.23: the last glibc before 2.28, whose posix_spawnp
        # the module avoids for its own reasons, matters more. Both take the
        # 2.17 CPython: a program built for an older glibc runs on a newer.
        *(
            Platform(
                BuiltPython(
                    Target(
                        machine,
                        "glibc",
                        OLD_GLIBC,
                        c_library_version=version,
                        moved_from=glibc_2_17,
                    )
                ),
                Native(),
                (TESTS,),
            )
            for version in ("2.27", "2.23")
        ),
        Platform(machine_free_threaded, by_free_threaded, FREE_THREADED_SUITES),
        # The wheel's manylinux_2_17 promise, kept by a free-threaded
        # interpreter that runs on that glibc.
        # The guide's example row: cp313t-glibc2.17-x86_64
        Platform(BuiltPython(free_threaded(glibc_2_17)), by_free_threaded, (TESTS,)),
        Platform(musl, ByInterpreter(musl, zig=True), (TESTS,)),
        Platform(free_musl, ByInterpreter(free_musl, zig=True), (TESTS,)),
    )
    return refuse_duplicates((*rows, *_cross(machine, musl, machine_free_threaded)))


def _cross(machine: str, musl: BuiltPython, free: BuiltPython) -> Tuple[Platform, ...]:
    """The other machine's rows, cross-built here and run under qemu-user. On that
    machine itself the rows of its own are the native ones."""
    if machine == CROSS_MACHINE:
        return ()
    root = EmulatedRoot("bookworm", CROSS_MACHINE, release="3.11", c_library_version="2.36")
    # Debian 13's musl is the release whose headers zig carries (1.2.5): what
    # configure finds in them is there at run time.
    cross_musl = BuiltPython(
        Target(CROSS_MACHINE, "musl", ZIG_CC, loader=("musl", "trixie"), build_python=musl.target)
    )
    # Cross-built with zig as the musl one is, run on bookworm's glibc; the
    # free-threaded CPython of this machine runs the build.
    cross_free_threaded = BuiltPython(
        free_threaded(
            Target(
                CROSS_MACHINE,
                "glibc",
                ZIG_CC,
                loader=("libc6", "bookworm"),
                runtime=("libgcc-s1",),
                build_python=free.target,
            )
        )
    )
    cross_free_musl = BuiltPython(
        free_threaded(replace(cross_musl.target, build_python=free.target))
    )
    return (
        Platform(root, Cross(root), (TESTS,)),
        # Against the root's CPython 3.11 headers, as the glibc one: built
        # against 3.12's or later, a stable-ABI module keeps moving the
        # reference counts of 3.14's immortal objects up.
        Platform(cross_musl, Cross(root, zig=True), (TESTS,)),
        # Against its own interpreter's headers: a free-threaded build has no
        # stable ABI, so only 3.13t's own will do.
        Platform(cross_free_threaded, Cross(cross_free_threaded), (TESTS,)),
        Platform(cross_free_musl, Cross(cross_free_musl, zig=True), (TESTS,)),
    )


class TableError(ValueError):
    """The table says something it cannot mean."""


def refuse_duplicates(rows: Sequence[Platform]) -> Tuple[Platform, ...]:
    """``rows`` as they are, or a TableError naming the two rows that share an
    identifier or a session's name, or that build one wheel two ways."""

    def about(index: int) -> str:
        row = rows[index]
        described = row.environment.describe(HOST)
        return f"row {index + 1} ({row.name}: {described.interpreters}; {described.c_library})"

    taken: Dict[str, int] = {}
    wheel_rows: Dict[str, int] = {}
    for index, row in enumerate(rows):
        for name in (row.name, *row.session_names()):
            if name in taken:
                what = "the identifier" if name == row.name else "the session"
                raise TableError(
                    f"{about(taken[name])} and {about(index)} of the table of platforms "
                    f"both have {what} {name}: each needs its own"
                )
            taken[name] = index
        if not row.installs_wheel:
            continue
        first = wheel_rows.setdefault(row.wheel.name, index)
        if rows[first].wheel != row.wheel:
            raise TableError(
                f"{about(first)} and {about(index)} of the table of platforms install the "
                f"wheel {row.wheel.name}, built {rows[first].wheel.route.describe()} and "
                f"{row.wheel.route.describe()}"
            )
    return tuple(rows)


def platforms(found: Dict[str, str], machine: str = HOST) -> List[Platform]:
    """The rows with this machine's CPythons (``found``: "3.X" to a program) each a row of
    its own, but for those another row serves (Debian unstable's); the sessions that run
    on the oldest or the newest only on those."""
    rows = []
    served = {row.name for row in table(machine)}
    for row in table(machine):
        expanded = [
            environment
            for environment in row.environment.expand(found)
            if environment == row.environment or environment.name not in served
        ]
        for index, environment in enumerate(expanded):
            if len(expanded) == 1 and environment == row.environment:
                rows.append(row)
                continue
            place = {OLDEST} if index == 0 else set()
            if index == len(expanded) - 1:
                place.add(NEWEST)
            sessions = tuple(
                suite
                for suite in row.sessions
                if EACH in suite.interpreters or place & set(suite.interpreters)
            )
            rows.append(replace(row, environment=environment, sessions=sessions))
    return list(refuse_duplicates(rows))


def wheels(rows) -> List[Wheel]:
    """The wheels that ``rows`` install, each once."""
    found: Dict[str, Wheel] = {}
    for row in rows:
        if row.installs_wheel:
            found.setdefault(row.wheel.name, row.wheel)
    return list(found.values())


def thread_sanitizer(machine: str = HOST) -> BuiltPython:
    """The free-threaded CPython built with ThreadSanitizer, for the `tsan` session: not a
    platform the module is released for, an instrument that checks it."""
    # The free-threaded CPython of the machine runs the build's Python steps:
    # under ThreadSanitizer its own took 3 of its 6 minutes on 4 cores.
    plain = free_threaded(Target(machine, "glibc", HOST_GCC))
    built = Target(
        machine,
        "glibc",
        HOST_GCC,
        configure=("--with-thread-sanitizer",),
        variant="tsan",
        build_python=plain,
    )
    return BuiltPython(free_threaded(built))


def entries(machine: str = HOST) -> Dict[str, List["cache.Entry"]]:
    """The entries of the cache that each row's sessions take, and the `tsan` and `lint`
    sessions', by the row's or session's name; nothing is built."""
    import python_headers

    found = {
        row.name: [*row.environment.entries(), *(row.route.entries() if row.route else [])]
        for row in table(machine)
    }
    found["tsan"] = thread_sanitizer(machine).entries()
    found["lint"] = [python_headers.listed()]
    return {name: list(dict.fromkeys(listed)) for name, listed in found.items()}


def built_targets() -> List[Target]:
    rows = [row.environment.target for row in table() if isinstance(row.environment, BuiltPython)]
    return [*rows, thread_sanitizer().target]


def main(argv: List[str]) -> int:
    if argv == ["list"]:
        for row in table():
            print(f"{row.name}: {', '.join(row.session_names())}")
        return 0
    targets = {target.name: target for target in built_targets()}
    if argv[:1] == ["prepare"] and len(argv) == 2 and argv[1] in targets:
        import dataclasses
        import json

        import built_python
        import host_packages

        target = targets[argv[1]]
        reason = built_python.unavailable(target)
        if reason:
            print(f"not built: {reason}", file=sys.stderr)
            return 0
        try:
            host_packages.ensure(built_python.needs(target))
            found = built_python.prepare(target)
        except (built_python.BuildError, host_packages.MissingPackages) as error:
            print(error, file=sys.stderr)
            return 1
        print(json.dumps(dataclasses.asdict(found), indent=2))
        return 0
    print(
        f"usage: python tools/platform_table.py list | prepare NAME\n  NAME: {', '.join(targets)}",
        file=sys.stderr,
    )
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
