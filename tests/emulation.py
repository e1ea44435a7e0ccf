"""Running the suite in an interpreter of another architecture, under qemu-user.

The emulated test session (see noxfile.py) runs the suite in a CPython for
aarch64 on an x86-64 machine and says so through the environment:

``VELMORA_TEST_EMULATOR``  the command that runs a program of that
                           architecture, e.g. ``qemu-aarch64-static -L ROOT``
``VELMORA_TEST_GUEST_CC``  a C compiler that builds for it

Without them the suite runs natively and nothing here changes anything.

No binfmt_misc handler is registered for the emulated architecture (they are
global to the kernel), so an emulated process can execute only programs of
the host.  That decides what has to be done differently:

* interpreters that a test starts go through the emulator;
* the probe agent and other helper programs stay host programs;
* the preloaded libraries are loaded both by the emulated interpreter and by
  the host programs it starts, so each is built for both architectures, one
  copy in each dynamic linker's own ``$LIB`` directory; ``$LIB`` in
  ``LD_PRELOAD`` lets each linker pick its copy. musl's linker expands
  nothing there: its copy is in the directory named ``$LIB`` itself.

What qemu-user keeps a case from showing is a ``Limit`` of its own here,
listed in ``LIMITS`` (see tests/platforms.py).
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from functools import lru_cache
from pathlib import Path
from typing import List, Sequence, Tuple

import pytest

from platforms import EMULATOR, HELPER_CC, MUSL, Facts, Limit

EMULATED = bool(EMULATOR)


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
LIMITS = [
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
needs_spawn_exec_report = SPAWN_EXEC_REPORT.mark
loses_inherited_ignore = INHERITED_IGNORE.mark

# What qemu-user itself writes when the emulated process dies of a signal;
# the process under test did not write it.
_EMULATOR_SIGNAL_REPORT = re.compile(
    rb"^qemu: uncaught target signal \d+ \([^)]*\) - [a-z ]+\n", re.MULTILINE
)


def python_command(*arguments: str) -> List[str]:
    """The command that runs this interpreter again, with ``arguments``."""
    return [*EMULATOR, sys.executable, *arguments]


def without_emulator_reports(stderr: bytes) -> bytes:
    """A fresh interpreter's standard error as the interpreter wrote it."""
    if not EMULATED:
        return stderr
    return _EMULATOR_SIGNAL_REPORT.sub(b"", stderr)


# --------------------------------------------------------------------------
# Building what a test preloads


def compile_c(compiler: str, arguments: Sequence[str]) -> None:
    path = shutil.which(compiler)
    if path is None:
        pytest.fail(f"a C compiler ({compiler}) is needed to build the test helpers")
    done = subprocess.run([path, *arguments], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.fail(f"building a test helper failed:\n{done.stderr}")


def _lib_directory(command: Sequence[str]) -> str:
    """What ``$LIB`` stands for in the dynamic linker that runs ``command``.

    The linker shows its library search path, with ``$LIB`` expanded, when
    asked to debug library loading; the last entry taken from
    LD_LIBRARY_PATH is the expansion itself.
    """
    marker = "/velmora-lib-probe/"
    env = {**os.environ, "LD_DEBUG": "libs", "LD_LIBRARY_PATH": marker + "$LIB"}
    env.pop("LD_PRELOAD", None)
    done = subprocess.run(list(command), env=env, capture_output=True, text=True)
    for line in done.stderr.splitlines():
        if "search path=" in line and "(LD_LIBRARY_PATH)" in line:
            entries = line.split("search path=", 1)[1].split("(LD_LIBRARY_PATH)")[0]
            last = entries.strip().split(":")[-1]
            if last.startswith(marker):
                return last[len(marker) :]
    pytest.fail(f"could not learn $LIB from the dynamic linker of {command}:\n{done.stderr}")


def _guest_compiler() -> str:
    guest_compiler = os.environ.get("VELMORA_TEST_GUEST_CC")
    if not guest_compiler:
        pytest.fail(
            "under emulation VELMORA_TEST_GUEST_CC must name the emulated machine's C compiler"
        )
    return guest_compiler


@lru_cache(maxsize=None)
def _builds() -> List[Tuple[str, str]]:
    """(compiler, $LIB expansion) for every architecture a preload must serve."""
    guest_compiler = _guest_compiler()
    # Whatever the emulator's view of the file system finds on PATH, what
    # the kernel executes from here is the host's program.
    true = shutil.which("true")
    if true is None:
        pytest.fail("`true` is needed to ask the host's dynamic linker for $LIB")
    guest_lib = "$LIB" if MUSL else _lib_directory(python_command("-c", ""))
    return [(HELPER_CC, _lib_directory([true])), (guest_compiler, guest_lib)]


def build_loadable(source: Path, out: Path) -> Path:
    """Build ``source`` as a library for this interpreter itself to load (ctypes)."""
    compiler = _guest_compiler() if EMULATED else HELPER_CC
    library = out / source.with_suffix(".so").name
    compile_c(compiler, ["-O2", "-Wall", "-shared", "-fPIC", "-o", str(library), str(source)])
    return library


def build_preload(source: Path, out: Path) -> Path:
    """Build ``source`` as a library to preload; returns its LD_PRELOAD entry."""
    name = source.with_suffix(".so").name
    flags = ["-O2", "-Wall", "-shared", "-fPIC"]
    if not EMULATED:
        compile_c(HELPER_CC, [*flags, "-o", str(out / name), str(source), "-ldl"])
        return out / name
    for compiler, lib in _builds():
        (out / lib).mkdir(parents=True, exist_ok=True)
        compile_c(compiler, [*flags, "-o", str(out / lib / name), str(source), "-ldl"])
    return out / "$LIB" / name
