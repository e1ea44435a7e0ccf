"""The interpreter and the C library the suite runs on, and the cases that need one.

Nearly everything the module promises holds on every interpreter and C
library the suite runs on. A few cases rest on what only one of them has:

* glibc: the module chooses its creation path by glibc's version, which a
  case can fake through ``gnu_get_libc_version`` (elsewhere the module
  always takes the posix_spawnp path), and memory is counted with glibc's
  ``mallinfo2``;
* CPython: reference counts, subinterpreters and the stable-ABI file name
  are CPython's own machinery;
* a free-threaded CPython: the GIL stays off, the module has its version's
  own file name, and every subinterpreter refuses single-phase modules.

Those cases skip elsewhere, with a reason that names what they need and
what runs instead. What a C library or the emulator keeps a case from
showing is a ``Limit``: the cases, the reason, and the facts of a platform
(``Facts``) it holds on. Each is declared once, in tests/limits.py; its
``mark`` is what the cases carry, decided from the facts of the platform
here (``HERE``), and the contributors' table of what each platform cannot
run is made from the same declarations, so the two cannot disagree.

Each creation path is taken the way this machine's C library allows
(``CREATION_PATHS``): with no faking where the real version already chooses
it, with a faked version where only the version stands in the way, and not
at all where faking would run a C library's posix_spawnp that the module
never trusts on that library.

``VELMORA_TEST_CC`` names the C compiler for the helper programs and the
preloaded libraries (default ``cc``); they must use the interpreter's C
library, so a run on musl sets it to musl's.
"""

from __future__ import annotations

import ctypes
import os
import platform
import shlex
import sys
import sysconfig
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

import pytest

from limits import (  # noqa: F401  (the cases import them from here)
    FIRST_SPAWN_VERSION,
    GLIBC_SIGNALS,
    LAST_FORK_VERSION,
    NO_FORK_PATH,
    NO_LEGACY_SUBINTERPRETER,
    NO_SPAWN_PATH,
    NO_VERSION_TO_READ,
    READS_THE_VERSION,
    Facts,
    Limit,
    old_glibc,
)

HELPER_CC = os.environ.get("VELMORA_TEST_CC", "cc")
# The command that runs programs of the interpreter's machine, when that is
# not this one (tests/emulation.py).
EMULATOR: List[str] = shlex.split(os.environ.get("VELMORA_TEST_EMULATOR", ""))


def _c_library() -> str:
    if hasattr(ctypes.CDLL(None), "gnu_get_libc_version"):
        return "glibc"
    with open("/proc/self/maps") as maps:
        if "musl" in maps.read():
            return "musl"
    return "a C library other than glibc"


C_LIBRARY = _c_library()
GLIBC = C_LIBRARY == "glibc"
MUSL = C_LIBRARY == "musl"
# The dynamic linker's name for the C library, as a module's NEEDED entry
# spells it.
C_LIBRARY_NEEDED = "libc.so.6" if GLIBC else f"libc.musl-{platform.machine()}.so.1"

IMPLEMENTATION = sys.implementation.name
CPYTHON = IMPLEMENTATION == "cpython"
IMPLEMENTATION_NAME = platform.python_implementation()  # "CPython", "PyPy"
# A free-threaded CPython (3.13t on) has no stable ABI and no GIL.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
# The module's file name: the stable ABI's on a CPython with the GIL, the
# interpreter's own suffix elsewhere.
STABLE_ABI = CPYTHON and not FREE_THREADED
MODULE_SUFFIX = ".abi3.so" if STABLE_ABI else sysconfig.get_config_var("EXT_SUFFIX")
MODULE_FILE = "velmora" + MODULE_SUFFIX


def cpython_only(what: str) -> str:
    """The reason to skip ``what`` on this interpreter."""
    return f"needs CPython's own machinery ({what}); this is {IMPLEMENTATION_NAME}"


def needs_cpython(what: str):
    """Skip on other interpreters: ``what`` is CPython's own machinery."""
    return pytest.mark.skipif(not CPYTHON, reason=cpython_only(what))


def _glibc_version() -> Optional[Tuple[int, int]]:
    """The real glibc's (major, minor), as its gnu_get_libc_version says; None elsewhere."""
    if not GLIBC:
        return None
    ask = ctypes.CDLL(None).gnu_get_libc_version
    ask.restype = ctypes.c_char_p
    major, minor = ask().decode().split(".")[:2]
    return int(major), int(minor)


GLIBC_VERSION = _glibc_version()
HERE = Facts(C_LIBRARY, GLIBC_VERSION, bool(EMULATOR), FREE_THREADED)


FORK_PATH = "fork-and-exec"
SPAWN_PATH = "posix_spawnp"


@dataclass(frozen=True)
class CreationPath:
    """How a case takes one creation path on this C library."""

    name: str
    # The text the fake gnu_get_libc_version returns, or None: the real
    # version already chooses this path.
    version: Optional[str]
    # Why no case can take this path here, where that is so.
    limit: Limit

    @property
    def mark(self):
        return self.limit.mark


def _creation_paths() -> Dict[str, CreationPath]:
    # Where the real version already chooses a path, no faking; elsewhere
    # the version on the other side of SPAWN_FROM.
    fake_fork = LAST_FORK_VERSION if GLIBC and not old_glibc(HERE) else None
    return {
        FORK_PATH: CreationPath(FORK_PATH, fake_fork, NO_FORK_PATH),
        SPAWN_PATH: CreationPath(SPAWN_PATH, None, NO_SPAWN_PATH),
    }


CREATION_PATHS = _creation_paths()
needs_fork_path = CREATION_PATHS[FORK_PATH].mark
needs_spawn_path = CREATION_PATHS[SPAWN_PATH].mark
# The version text that takes each path here (None: the real one).
PATH_VERSIONS = {name: path.version for name, path in CREATION_PATHS.items()}
# The marks of each creation path's cases, by the path's name.
PATH_MARKS = {name: (path.mark,) for name, path in CREATION_PATHS.items()}
