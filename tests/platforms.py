"""The interpreter and the C library the suite runs on, and the cases that need one.

Nearly everything the module promises holds on every interpreter and C
library the suite runs on. A few cases rest on what only one of them has:

* glibc: the creation path is chosen by faking ``gnu_get_libc_version``,
  which only glibc has (elsewhere the module always takes the posix_spawnp
  path), and memory is counted with glibc's ``mallinfo2``;
* CPython: reference counts, subinterpreters and the stable-ABI file name
  are CPython's own machinery.

Those cases skip elsewhere, with a reason that names what they need and
what runs instead.

``VELMORA_TEST_CC`` names the C compiler for the helper programs and the
preloaded libraries (default ``cc``); they must use the interpreter's C
library, so a run on musl sets it to musl's.
"""

from __future__ import annotations

import ctypes
import os
import platform
import sys
import sysconfig

import pytest

HELPER_CC = os.environ.get("VELMORA_TEST_CC", "cc")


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
# The module's file name: the stable ABI's on CPython, the interpreter's own
# suffix elsewhere.
MODULE_FILE = "velmora.abi3.so" if CPYTHON else "velmora" + sysconfig.get_config_var("EXT_SUFFIX")


def needs_glibc(what: str):
    """Skip where the C library is not glibc: ``what`` is glibc's."""
    reason = f"{what} needs glibc; the C library here is {C_LIBRARY}"
    return pytest.mark.skipif(not GLIBC, reason=reason)


def cpython_only(what: str) -> str:
    """The reason to skip ``what`` on this interpreter."""
    return f"needs CPython's own machinery ({what}); this is {IMPLEMENTATION_NAME}"


def needs_cpython(what: str):
    """Skip on other interpreters: ``what`` is CPython's own machinery."""
    return pytest.mark.skipif(not CPYTHON, reason=cpython_only(what))


# Every case that forces the fork-and-exec path does it through the fake
# gnu_get_libc_version.
forces_fork_path = needs_glibc("choosing the fork-and-exec path by the glibc version")
# The marks of each creation path's cases, by the path's name.
PATH_MARKS = {"fork-and-exec": (forces_fork_path,), "posix_spawnp": ()}
