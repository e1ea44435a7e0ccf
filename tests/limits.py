"""What a C library, an interpreter or an emulator keeps cases from showing: each a ``Limit``.

A limit names the cases, says why, and holds on the platforms whose facts
(``Facts``: C library, glibc version, emulated, free-threaded) it is decided
from. The cases carry its ``mark`` (tests/platforms.py and tests/emulation.py
hand them out); the contributors' table of what each platform cannot run is
made from the same declarations by tools/documents.py, which reads this file
without pytest, so the two cannot disagree.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Optional, Tuple


@dataclass(frozen=True)
class Facts:
    """What decides which cases a platform can run."""

    c_library: str  # "glibc", "musl"
    glibc_version: Optional[Tuple[int, int]]  # None where not glibc, or not known
    emulated: bool
    free_threaded: bool = False


@dataclass(frozen=True)
class Limit:
    """Cases that a platform's C library or emulator keeps from running, and why."""

    cases: str
    because: str
    applies: Callable[[Facts], bool]
    # They run and must fail, strictly, rather than skip.
    expected_failure: bool = False

    @property
    def mark(self):
        """What the cases carry: skipped, or expected to fail, where it holds here."""
        import pytest

        from platforms import HERE

        holds = self.applies(HERE)
        if self.expected_failure:
            return pytest.mark.xfail(holds, reason=self.because, strict=True)
        return pytest.mark.skipif(holds, reason=self.because)


# --- the C library and the interpreter


def _not_glibc(facts: Facts) -> bool:
    return facts.c_library != "glibc"


# The first glibc whose posix_spawnp the module takes (libc_version.cpp);
# below it the module makes the child itself.
SPAWN_FROM = (2, 28)
# The version texts on either side of it, for faking either path.
FIRST_SPAWN_VERSION = "%d.%d" % SPAWN_FROM
LAST_FORK_VERSION = "%d.%d" % (SPAWN_FROM[0], SPAWN_FROM[1] - 1)


def old_glibc(facts: Facts) -> bool:
    """A glibc whose posix_spawnp the module does not take."""
    return facts.glibc_version is not None and facts.glibc_version < SPAWN_FROM


NO_FORK_PATH = Limit(
    "every case on the fork-and-exec path",
    "only glibc's version chooses the fork-and-exec path; elsewhere the module always "
    "takes posix_spawnp",
    _not_glibc,
)
NO_SPAWN_PATH = Limit(
    "every case on the posix_spawnp path",
    f"the module never takes the posix_spawnp of a glibc before {FIRST_SPAWN_VERSION}, which "
    "it does not trust; a faked newer version would test a path that no caller there takes",
    old_glibc,
)
READS_THE_VERSION = Limit(
    "the cases that choose the path by a faked glibc version, and the version table",
    "only glibc has a version to read: elsewhere every call takes posix_spawnp",
    _not_glibc,
)
GLIBC_SIGNALS = Limit(
    "the case on the two signals glibc keeps for itself (32 and 33)",
    "they are glibc's, and the C library here is not glibc",
    _not_glibc,
)
NO_VERSION_TO_READ = Limit(
    "the case that shows a C library other than glibc asked no version",
    "glibc's version decides the path; the cases on the version show how",
    lambda facts: not _not_glibc(facts),
)
NO_LEGACY_SUBINTERPRETER = Limit(
    "the import in a legacy subinterpreter that reaches the init function",
    "a free-threaded CPython refuses single-phase modules in every subinterpreter: "
    "test_free_threaded_refuses_the_module_in_every_subinterpreter shows it",
    lambda facts: facts.free_threaded,
)
PLATFORM_LIMITS = [
    NO_FORK_PATH,
    NO_SPAWN_PATH,
    READS_THE_VERSION,
    GLIBC_SIGNALS,
    NO_VERSION_TO_READ,
    NO_LEGACY_SUBINTERPRETER,
]


# --- qemu-user
#
# No binfmt_misc handler is registered for the emulated machine, so an
# emulated process executes only programs of the host (tests/emulation.py).


def _emulated(facts: Facts) -> bool:
    return facts.emulated


# qemu-user turns the CLONE_VM|CLONE_VFORK clone of glibc's posix_spawnp into
# a plain fork, so the child's exec error never reaches the parent's memory:
# posix_spawnp returns success for an agent that could not be executed.
# musl's sends the error through a pipe, which a fork keeps.
SPAWN_EXEC_REPORT = Limit(
    "the cases that need glibc's posix_spawnp to report a failed exec",
    "under qemu-user glibc's posix_spawnp cannot report a failed exec",
    lambda facts: facts.emulated and facts.c_library == "glibc",
    expected_failure=True,
)
# qemu-user puts a handler of its own on every signal that ends a process by
# default, over a SIG_IGN that it inherited. The emulated interpreter is told
# the signal is ignored, but a host program it executes gets the default.
INHERITED_IGNORE = Limit(
    "a signal ignored since the interpreter started, in the agent",
    "under qemu-user a signal ignored from the start is not ignored in a host child",
    _emulated,
    expected_failure=True,
)
SHARED_MEMORY_CHILD = Limit(
    "the cases that need a child that shares the caller's memory: a caller too large to "
    "copy, a stranger's copy of the channel, a vfork child that cannot send its report",
    "qemu-user makes every child that shares its parent's memory a plain fork",
    _emulated,
)
SIGNALS_32_AND_33 = Limit(
    "the case on every signal, 32 and 33 included, staying blocked until the handlers are reset",
    "qemu-user keeps signals 32 and 33 of the emulated process",
    _emulated,
)
SETUID_ACROSS_THREADS = Limit(
    "the case on a setuid after the call reaching every thread",
    "under qemu-user setuid changes the calling thread only",
    _emulated,
)
LAST_REALTIME_SIGNAL = Limit(
    "the case on no handler of the caller running in the child, for SIGRTMAX",
    "qemu-user has no host signal for the last real-time signal",
    _emulated,
)
# qemu-user keeps the host's first real-time signals for itself, so the
# guest's have other numbers in a host program.
REALTIME_SIGNAL_NUMBERS = Limit(
    "the case on the mask a failed creation leaves, which the next agent shows",
    "under qemu-user the guest's real-time signals have other numbers in a host program",
    _emulated,
)
# Passed on, a memory limit would bound qemu-user's own allocations too.
ADDRESS_SPACE_LIMIT = Limit(
    "the cases on a str subclass's URL or a message larger than RLIMIT_AS allows, and a "
    "launch near that limit",
    "qemu-user takes the guest's RLIMIT_AS and sets nothing",
    _emulated,
)
SECCOMP_REFUSAL = Limit(
    "the cases on a child that a seccomp filter refuses (vfork, clone3)",
    "qemu-user makes the guest's system calls its own way (a vfork a fork) before any filter "
    "sees them",
    _emulated,
)
EMULATOR_LIMITS = [
    SPAWN_EXEC_REPORT,
    INHERITED_IGNORE,
    SHARED_MEMORY_CHILD,
    SIGNALS_32_AND_33,
    SETUID_ACROSS_THREADS,
    LAST_REALTIME_SIGNAL,
    REALTIME_SIGNAL_NUMBERS,
    ADDRESS_SPACE_LIMIT,
    SECCOMP_REFUSAL,
]
LIMITS = [*PLATFORM_LIMITS, *EMULATOR_LIMITS]
