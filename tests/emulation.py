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

What qemu-user keeps a case from showing is a ``Limit`` of tests/limits.py.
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

from limits import (  # noqa: F401  (the cases import them from here)
    ADDRESS_SPACE_LIMIT,
    INHERITED_IGNORE,
    LAST_REALTIME_SIGNAL,
    REALTIME_SIGNAL_NUMBERS,
    SECCOMP_REFUSAL,
    SETUID_ACROSS_THREADS,
    SHARED_MEMORY_CHILD,
    SIGNALS_32_AND_33,
    SPAWN_EXEC_REPORT,
)
from platforms import EMULATOR, HELPER_CC, MUSL

EMULATED = bool(EMULATOR)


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
