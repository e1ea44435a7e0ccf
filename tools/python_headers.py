"""The module compiled against headers of CPythons that no interpreter here has.

Free-threaded 3.13 is built from source and tested for real; 3.14t and later
install only from the sdist, and no source of them can be had. Debian
unstable's ``libpython3.N-dev`` still carries each later version's headers.
Its interpreters are GIL builds, but a build's headers differ from the
free-threaded build's only in pyconfig.h, where Py_GIL_DISABLED is left
undefined, so defining it on the command line compiles what a free-threaded
interpreter's headers would.

Each module source is compiled as the project builds it (the flags come from
the compilation database that configuring the build writes), once as the
stable-ABI build and once as the free-threaded one, with GCC and with clang,
warnings as errors, to /dev/null: only the compiler's verdict is kept.

    python tools/python_headers.py prepare       fetch the headers unless cached
    python tools/python_headers.py check DATABASE [CXX...]

Nothing is fetched until a check asks for the headers.
"""

from __future__ import annotations

import json
import os
import platform
import shlex
import shutil
import socket
import subprocess
import sys
import time
import urllib.parse
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional, Sequence, Tuple

import cache
import debian_archive
from common import DEBIAN_ARCHITECTURES, MIRROR, Log

SUITE = "sid"
# 3.13 is built from source here, free-threaded too; from this version on
# only headers can be had.
FIRST_MINOR = 14
PACKAGE = "libpython3.{minor}-dev"
# Unstable moves on: a week-old copy may lack a release it now has.
MAX_AGE_DAYS = 7
# The free-threaded object header has a thread id where the GIL build has
# none: proof that the define reached the headers, which a pyconfig.h that
# undefined it would silently undo.
FREE_THREADED_PROBE = "#include <Python.h>\nstatic_assert(sizeof(PyObject{}.ob_tid) != 0);\n"

log = Log("python-headers")
CODE = cache.code(__file__)


class Unreachable(RuntimeError):
    """Debian's archive cannot be reached from here, and nothing is cached."""


@dataclass(frozen=True)
class Build:
    name: str
    defines: Tuple[str, ...]


FREE_THREADED = Build("free-threaded", ("-DPy_GIL_DISABLED=1",))
BUILDS = (Build("abi3", ()), FREE_THREADED)


def _architecture() -> str:
    return DEBIAN_ARCHITECTURES[platform.machine()]


def entry() -> Path:
    recipe = [SUITE, MIRROR, FIRST_MINOR, PACKAGE, _architecture()]
    return cache.entry("headers", f"{SUITE}-{platform.machine()}", cache.key(recipe, CODE))


def listed() -> cache.Entry:
    holds = (
        f"the headers of every CPython from 3.{FIRST_MINOR} on that Debian {SUITE} packages, "
        f"for `lint`; fetched anew when {MAX_AGE_DAYS} days old"
    )
    return cache.Entry(entry(), holds, Path(__file__).name)


def _minors(apt: List[str]) -> List[int]:
    """The minor versions, from FIRST_MINOR on, whose headers Debian's suite has."""
    prefix, suffix = PACKAGE.split("{minor}")
    found = []
    for name in debian_archive.package_names(apt, prefix):
        minor = name[len(prefix) : -len(suffix)]
        if name.endswith(suffix) and minor.isdigit() and int(minor) >= FIRST_MINOR:
            found.append(int(minor))
    return sorted(found)


def _build(partial: Path) -> dict:
    architecture = _architecture()
    work = partial / "build"
    apt = debian_archive.apt(work / "apt", [], (architecture, SUITE))
    debian_archive.update(apt)
    minors = _minors(apt)
    if not minors:
        raise debian_archive.ArchiveError(
            f"Debian {SUITE} has no {PACKAGE.format(minor='N')} from 3.{FIRST_MINOR} on"
        )
    versions = {}
    for minor in minors:
        package = PACKAGE.format(minor=minor)
        unpacked = work / package
        versions[f"3.{minor}"] = debian_archive.download(apt, package, architecture, unpacked)[
            "version"
        ]
        # The headers only: the package's static library is most of its size.
        shutil.copytree(unpacked / "usr" / "include", partial / f"3.{minor}", symlinks=True)
    shutil.rmtree(work)
    return {"suite": SUITE, "architecture": architecture, "packages": versions}


def _archive_unreachable() -> Optional[str]:
    """Why Debian's mirror does not answer here, or None where it does."""
    url = urllib.parse.urlsplit(MIRROR)
    port = url.port or (443 if url.scheme == "https" else 80)
    try:
        socket.create_connection((url.hostname, port), timeout=15).close()
    except OSError as error:
        return f"{url.hostname} cannot be reached: {error}"
    return None


def prepare() -> dict:
    """The headers' manifest: one include root per "3.N", and the packages' versions.

    Raises Unreachable where there is no copy and the mirror cannot be
    reached; a stale copy serves once more when fetching anew fails.
    """
    try:
        return cache.prepare(entry(), _build, max_age_days=MAX_AGE_DAYS, log=log)
    except (subprocess.CalledProcessError, debian_archive.ArchiveError):
        reason = _archive_unreachable()
        if reason:
            raise Unreachable(reason) from None
        raise


@dataclass(frozen=True)
class Source:
    """A source file that includes Python's headers, and the flags it is built with."""

    file: str
    flags: Tuple[str, ...]


def _module_sources(database: Path) -> List[Source]:
    """The sources of the compilation database that include Python's headers.

    Their flags leave out the compiler, the source, the output and the
    include directory of the interpreter the build was configured for.
    """
    sources = []
    for item in json.loads(database.read_text()):
        words = item["arguments"] if "arguments" in item else shlex.split(item["command"])
        flags: List[str] = []
        python = False
        rest = iter(words[1:])
        for word in rest:
            if word == "-o":
                next(rest)
            elif word.startswith("-I"):
                include = word[2:] or next(rest)
                if (Path(item["directory"]) / include / "Python.h").exists():
                    python = True
                else:
                    flags.append(f"-I{include}")
            elif word not in ("-c", item["file"]):
                flags.append(word)
        if python:
            sources.append(Source(item["file"], tuple(flags)))
    return sources


def _includes(root: Path, version: str) -> List[str]:
    # Debian's pyconfig.h includes the machine's own from <TRIPLET/python3.N/>.
    return [f"-I{root / version / f'python{version}'}", f"-I{root / version}"]


@dataclass(frozen=True)
class Compile:
    what: str
    command: List[str]
    stdin: str = ""


def compiles(database: Path, headers: dict, compilers: Sequence[str]) -> List[Compile]:
    """Every source in each build, with each compiler, against each version's headers."""
    root = Path(headers["path"])
    sources = _module_sources(database)
    if not sources:
        raise ValueError(f"{database} compiles no source with Python's headers")
    found = []
    for version in headers["packages"]:
        includes = _includes(root, version)
        for compiler in compilers:
            for build in BUILDS:
                for source in sources:
                    found.append(
                        Compile(
                            f"{Path(source.file).name}: {build.name}, {version}, {compiler}",
                            [
                                compiler,
                                *source.flags,
                                *build.defines,
                                *includes,
                                "-c",
                                source.file,
                                "-o",
                                os.devnull,
                            ],
                        )
                    )
            found.append(
                Compile(
                    f"the free-threaded object layout: {version}, {compiler}",
                    [
                        compiler,
                        *sources[0].flags,
                        *FREE_THREADED.defines,
                        *includes,
                        "-fsyntax-only",
                        "-x",
                        "c++",
                        "-",
                    ],
                    FREE_THREADED_PROBE,
                )
            )
    return found


def check(database: Path, compilers: Sequence[str]) -> List[Tuple[Compile, str]]:
    """The compiles that failed, each with what the compiler said."""
    headers = prepare()
    log(f"{headers['path']}: {headers['packages']}")
    jobs = compiles(database, headers, compilers)

    def run(job: Compile) -> Tuple[Compile, subprocess.CompletedProcess]:
        return job, subprocess.run(job.command, input=job.stdin, capture_output=True, text=True)

    started = time.monotonic()
    failed = []
    with ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
        for job, result in pool.map(run, jobs):
            if result.returncode != 0:
                failed.append((job, result.stdout + result.stderr))
    seconds = time.monotonic() - started
    log(f"{len(jobs) - len(failed)} of {len(jobs)} compiles passed, in {seconds:.1f} s")
    return failed


def main(argv: Sequence[str]) -> int:
    if argv[:1] == ["prepare"]:
        print(json.dumps(prepare(), indent=2))
        return 0
    if argv[:1] == ["check"] and len(argv) >= 2:
        failed = check(Path(argv[1]), argv[2:] or ["g++"])
        for job, output in failed:
            print(f"{job.what}:\n{shlex.join(job.command)}\n{output}", file=sys.stderr)
        return 1 if failed else 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
