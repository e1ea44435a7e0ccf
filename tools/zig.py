"""zig, whose compilers build for musl (and for another machine's glibc): its wheel, kept
in an entry of the cache, and the programs that run it for one target.

zig's own global cache (the C library stubs and compiler runtimes it builds
for a target on first use) lives beside the entries: zig locks and fills it
itself, one finished file at a time, so it is the one directory of the cache
that is not built whole.
"""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path
from typing import Dict

import cache
from common import Log

# The release that builds the musllinux wheels and the interpreters.
REQUIREMENT = "ziglang==0.17.0"
VERSION = REQUIREMENT.split("==")[1]

CODE = cache.code(__file__)
_log = Log("zig")


def _install(partial: Path) -> dict:
    command = [sys.executable, "-m", "pip", "install", "--quiet", "--no-deps"]
    _log.run([*command, "--target", partial, REQUIREMENT])
    return {"requirement": REQUIREMENT}


def _key() -> str:
    return cache.key(REQUIREMENT, CODE)


def entry() -> Path:
    return cache.entry("zig", VERSION, _key())


def listed() -> cache.Entry:
    holds = f"zig {VERSION}, from its PyPI wheel, whose compilers build for musl and cross-build"
    return cache.Entry(entry(), holds, Path(__file__).name)


def prepare() -> Path:
    """The zig program, installed into its entry the first time."""
    where = entry()
    cache.prepare(where, _install, log=_log)
    return where / "ziglang" / "zig"


def global_cache() -> Path:
    """zig's own cache, for every build with the zig of ``prepare``.

    The cached zig, not one installed into a session: zig's cache knows its
    library by its path, and a path that changed with every clone would make
    it build its runtimes for each target again.
    """
    return cache.entry("zig-cache", VERSION, _key())


def _script(path: Path, text: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(0o755)
    return path


def compilers(where: Path, target: str, flags: str = "") -> Dict[str, Path]:
    """CC, CXX, AR and RANLIB for ``target`` (``aarch64-linux-musl``): programs in
    ``where``/bin that run the cached zig, the compilers with ``flags`` too.

    Each compiler answers ``--print-multiarch`` with the target, as GCC does:
    configure scripts compare it with the triplet the C library implies.
    """
    zig = prepare()
    options = " ".join(filter(None, ["-target", target, flags]))
    found = {}
    for variable, mode in (("CC", "cc"), ("CXX", "c++")):
        found[variable] = _script(
            where / "bin" / f"{target}-{mode}",
            f'[ "$1" = --print-multiarch ] && {{ echo {target}; exit 0; }}\n'
            f'exec {zig} {mode} {options} "$@"\n',
        )
    for variable, mode in (("AR", "ar"), ("RANLIB", "ranlib")):
        found[variable] = _script(where / "bin" / f"{target}-{mode}", f'exec {zig} {mode} "$@"\n')
    return found


if __name__ == "__main__":
    try:
        print(prepare())
    except subprocess.CalledProcessError as error:
        _log(str(error))
        sys.exit(1)
