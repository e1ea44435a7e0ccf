"""CPython built from Debian's source packages, for platforms that no registry has one for.

A CPython linked against musl, for this machine or another one, or against
an old glibc, is one recipe with different inputs, and each ``Target``
(a row of tools/platform_table.py holds one) gives them:

* the source packages and their Debian suites: CPython, and the libraries
  built first as static ones (zlib for zip files, so pip and venv work;
  libffi for ctypes);
* the compiler: this machine's GCC for its own glibc, musl-gcc for this
  machine, zig's for a musl target of any machine, or the wrapper of a
  glibc built from source (tools/old_glibc.py);
* configure's options of a variant, and the ABI flags it must show
  (``--disable-gil`` makes ``t``);
* for a machine that is not this one, the cross build's host triplet (from
  the target's machine and C library), the interpreter of the same release
  that runs the build, and the Debian package whose dynamic loader
  qemu-user is given (``qemu-<machine>-static -L DIR``); on this machine it
  runs as it is.

The builds are kept cheap for CI's few cores: one optimisation level, no test
modules, only the extension modules that the suite and its tools import
(MODULES), and no OpenSSL: the sessions install wheels that the host's pip
downloaded, so nothing here needs https.

The sources are the upstream tarballs of Debian's source packages, fetched
with apt through a private list of entries (the host's own apt configuration
is left alone), so the versions are apt's on the day of the build, and the
manifest records them. Each interpreter is an entry of the cache
(tools/cache.py) named by its target (``python-cp313-musl-x86_64-KEY``),
built the first time a session asks for it and again only when its recipe
or the code that builds it changes; nothing is built when this module is
imported (``python tools/platform_table.py prepare NAME`` builds one).
"""

from __future__ import annotations

import dataclasses
import os
import platform
import re
import resource
import shutil
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import cache
import debian_archive
import host_packages
import old_glibc
import zig
from common import (
    DEBIAN_ARCHITECTURES,
    QEMU_PACKAGE,
    Log,
    emulator,
    identifier,
    interpreter_tag,
    link_kernel_headers,
)

# This machine, as platform.machine() names it.
HOST = platform.machine()

# CPython 3.13 is the first whose extension modules are built by its own
# makefile: 3.11's setup.py called the host's compiler with the target's
# headers. Debian 12's libffi is the newest whose tarball has a configure
# script.
PYTHON = ("python3.13", "trixie")
LIBRARIES = (("zlib", "bookworm"), ("libffi", "bookworm"))

# The extension modules that are built: those imported by pip, venv,
# pytest, hypothesis, mypy, the wheel's build (build, scikit-build-core) and
# the suite, found by recording sys.modules in every process of their runs.
# The hash modules stand in for OpenSSL's, which hashlib would otherwise
# use. What else Modules/Setup.stdlib.in lists is left out (the standard
# library falls back to Python code where it has some: decimal, datetime).
MODULES = frozenset(
    """
    _bisect _blake2 _contextvars _csv _ctypes _datetime _heapq _interpreters _json _md5
    _multiprocessing _opcode _pickle _posixshmem _posixsubprocess _queue _random _sha1
    _sha2 _sha3 _socket _struct _zoneinfo array binascii fcntl grp math mmap pyexpat
    resource select termios unicodedata zlib
    """.split()
)
# One level for everything: the interpreter runs a test suite, not a workload.
OPTIMISATION = "-O1"
# What configure cannot find out when it cannot run what it builds.
CROSS_ANSWERS = {
    "ac_cv_file__dev_ptmx": "yes",
    "ac_cv_file__dev_ptc": "no",
    "ac_cv_buggy_getaddrinfo": "no",
}

# The compilers a target is built with.
HOST_GCC = "gcc"
MUSL_GCC = "musl-gcc"
ZIG_CC = "zig"
OLD_GLIBC = "old-glibc"


@dataclass(frozen=True)
class Target:
    """What one interpreter is built from and how it runs."""

    machine: str  # as platform.machine() names it there
    c_library: str  # "musl" or "glibc"
    compiler: str  # HOST_GCC, MUSL_GCC, ZIG_CC or OLD_GLIBC
    python: Tuple[str, str] = PYTHON  # (source package, suite)
    libraries: Tuple[Tuple[str, str], ...] = LIBRARIES
    # The glibc of the OLD_GLIBC compiler.
    c_library_version: Optional[str] = None
    # A variant's own configure options, the ABI flags (sys.abiflags) they
    # make, and a word for the name where the flags do not tell it apart.
    configure: Tuple[str, ...] = ()
    abiflags: str = ""
    variant: str = ""
    # On another machine: the binary package (and its suite) that holds the
    # C library's dynamic loader. The target whose interpreter runs the
    # build's own Python steps (configure wants the same release): a cross
    # build's, or an instrumented build's, whose own interpreter would take
    # minutes over them (the install compiles the standard library).
    loader: Optional[Tuple[str, str]] = None
    # More binary packages of that suite in the loader's root: what the C
    # library loads by itself (glibc's pthread_cancel loads libgcc_s).
    runtime: Tuple[str, ...] = ()
    build_python: Optional["Target"] = None
    # Not built: the target whose interpreter is copied and pointed at this
    # target's glibc, as a program built against an older glibc runs on a newer.
    moved_from: Optional["Target"] = None

    @property
    def version(self) -> str:
        """The CPython release, "3.X"."""
        return self.python[0][len("python") :]

    @property
    def name(self) -> str:
        """Its identifier (tools/common.py): ``cp313-glibc2.17-x86_64``."""
        return identifier(
            interpreter_tag(self.version, self.abiflags),
            self.c_library,
            self.machine,
            self.c_library_version,
            self.variant,
        )

    @property
    def emulated(self) -> bool:
        return self.machine != HOST

    @property
    def free_threaded(self) -> bool:
        return "t" in self.abiflags

    @property
    def machine_c_library(self) -> bool:
        """Built against this machine's own C library, with its own compiler."""
        return self.compiler == HOST_GCC

    @property
    def triplet(self) -> str:
        return f"{self.machine}-linux-{'musl' if self.c_library == 'musl' else 'gnu'}"


@dataclass(frozen=True)
class Interpreter:
    """A built interpreter, as its manifest describes it."""

    name: str
    path: str  # the entry
    python: str
    command: Tuple[str, ...]  # what runs it here, the emulator first where there is one
    emulator: Tuple[str, ...]
    machine: str
    version: str  # "3.13.5"
    abiflags: str
    c_library: str
    c_library_version: str
    # A C compiler for programs and libraries of this interpreter's machine
    # and C library.
    cc: str

    @property
    def release(self) -> str:
        """ "3.X"."""
        return ".".join(self.version.split(".")[:2])

    @property
    def abi(self) -> str:
        """The ABI tag of its version-specific wheels: "cp313", "cp313t"."""
        return "cp" + self.release.replace(".", "") + self.abiflags

    @property
    def headers(self) -> Path:
        return Path(self.path, "include", f"python{self.release}{self.abiflags}")


class BuildError(RuntimeError):
    pass


_log = Log("built-python")
CODE = cache.code(__file__)


def _run(command, log=None, **kwargs) -> subprocess.CompletedProcess:
    return _log.run(command, output=log, **kwargs)


# What root is for.
ROOT = "Debian packages from apt, a build in the shared cache"


def needs(target: Target) -> host_packages.Needs:
    """What building the interpreter of ``target``, and the ones it takes from, needs here."""
    packages = ["make", "binutils", "debian-archive-keyring"]
    if target.compiler == HOST_GCC:
        packages += ["gcc", "libc6-dev"]
    if target.compiler == MUSL_GCC:
        packages += ["musl-tools", "gcc", "linux-libc-dev"]
    if target.emulated:
        packages.append(QEMU_PACKAGE)
    found = host_packages.needs(*packages, root=ROOT)
    if target.compiler == OLD_GLIBC:
        found |= old_glibc.needs()
    if target.moved_from:
        found |= host_packages.needs(old_glibc.RELOCATE_PACKAGE) | needs(target.moved_from)
    if target.build_python:
        found |= needs(target.build_python)
    return found


def unavailable(target: Target) -> Optional[str]:
    """Why the interpreter of ``target`` cannot be had here, or None when it can."""
    what = f"the {target.name} CPython"
    reason = cache.needs_root(what, ROOT)
    if reason:
        return reason
    if target.emulated:
        if target.compiler in (HOST_GCC, MUSL_GCC):
            return f"{what} is built with {target.compiler}, which builds for this {HOST} machine"
        if target.loader is None or target.machine not in DEBIAN_ARCHITECTURES:
            return f"{what} has no dynamic loader to run it under qemu-user on {HOST}"
        if target.build_python is None:
            return f"{what} needs an interpreter of its release on this machine to build it"
        return unavailable(target.build_python)
    for taken_from in (target.moved_from, target.build_python):
        reason = unavailable(taken_from) if taken_from else None
        if reason:
            return reason
    if target.compiler == OLD_GLIBC:
        assert target.c_library_version is not None
        return old_glibc.unavailable(target.c_library_version)
    return None


# --- the recipe's key ----------------------------------------------------------------


def _recipe(target: Target) -> dict:
    return {
        # The entries it takes from hold the keys of their own recipes.
        "glibc": (
            old_glibc.entry(target.c_library_version).name
            if target.compiler == OLD_GLIBC and target.c_library_version
            else None
        ),
        "build_python": entry(target.build_python).name if target.build_python else None,
        "moved_from": entry(target.moved_from).name if target.moved_from else None,
        "target": target,
        "mirror": debian_archive.MIRROR,
        "modules": sorted(MODULES),
        "optimisation": OPTIMISATION,
        "cross": CROSS_ANSWERS,
        "zig": zig.REQUIREMENT if target.compiler == ZIG_CC else None,
    }


def entry(target: Target) -> Path:
    """Where the interpreter of ``target`` is installed (CPython records it)."""
    return cache.entry("python", target.name, cache.key(_recipe(target), CODE))


def holds(target: Target) -> str:
    """What the entry of ``target`` holds, as the guide says it."""
    release = f"{'free-threaded ' if target.free_threaded else ''}CPython {target.version}"
    if target.moved_from:
        return (
            f"the {release} of `{target.moved_from.name}`, copied and pointed at glibc "
            f"{target.c_library_version} with patchelf"
        )
    if target.c_library_version:
        c_library = f"glibc {target.c_library_version}"
    elif target.loader:
        package, suite = target.loader
        c_library = f"{target.c_library} of Debian {suite}'s `{package}`, its loader in the entry"
    elif target.compiler == MUSL_GCC:
        c_library = "the musl of Debian's `musl-tools`"
    else:
        c_library = "the machine's glibc"
    made = f"cross-built for {target.machine} with zig" if target.emulated else "built"
    options = [option for option in target.configure if option != "--disable-gil"]
    variant = f" with `{' '.join(options)}`" if options else ""
    helped = f"; `{target.build_python.name}` runs its build" if target.build_python else ""
    return f"{release}{variant} against {c_library}, {made} from Debian's sources{helped}"


def entries(target: Target) -> List[cache.Entry]:
    """The entries that the interpreter of ``target`` is made from, and its own."""
    found = [cache.Entry(entry(target), holds(target), Path(__file__).name)]
    for taken in (target.build_python, target.moved_from):
        found += entries(taken) if taken else []
    if target.compiler == OLD_GLIBC and target.c_library_version:
        found.append(old_glibc.listed(target.c_library_version))
    if target.compiler == ZIG_CC:
        found.append(zig.listed())
    return list(dict.fromkeys(found))


# --- the sources -------------------------------------------------------------------


# --- the compilers -------------------------------------------------------------------


def _script(path: Path, text: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(0o755)
    return path


def _musl_gcc(target: Target, tools: Path) -> Dict[str, str]:
    """musl-gcc, as CPython's configure and libffi need it.

    configure compares the triplet that `--print-multiarch` prints with the
    one the C library's headers imply, and musl-gcc, a specs file over the
    host's GCC, prints the glibc one. libffi (and several CPython modules)
    include the kernel's headers, which musl-gcc's include path leaves out;
    they go after musl's own. The wrapper finds them beside itself, so it
    serves from the partial tree and from the entry alike.
    """
    link_kernel_headers(tools / "kernel-headers")
    cc = _script(
        tools / "bin" / f"{target.triplet}-gcc",
        f'[ "$1" = --print-multiarch ] && {{ echo {target.triplet}; exit 0; }}\n'
        'exec musl-gcc "$@" -idirafter "$(dirname "$0")/../kernel-headers"\n',
    )
    return {"CC": cc.name}


def _zig_compilers(target: Target, tools: Path) -> Dict[str, str]:
    """zig's C compiler and archiver for the target (tools/zig.py).

    The C compiler is told to behave as others do: by itself it links
    programs statically (with no dlopen: no extension modules), adds debug
    information unless told -g0, traps on undefined behaviour below -O1, and
    refuses __DATE__ and __TIME__, which CPython's build uses.

    It also puts musl's own stdarg.h first, as musl-gcc does: CPython's
    configure knows musl by a macro of that header, and zig's compiler
    would find its own stdarg.h first.
    """
    usual = "-dynamic -g0 -fno-sanitize=undefined -Wno-date-time"
    if target.c_library == "musl":
        first = tools / "musl-include"
        first.mkdir(parents=True)
        (first / "stdarg.h").symlink_to(
            zig.prepare().parent / "lib" / "libc" / "include" / "generic-musl" / "stdarg.h"
        )
        usual += f' -I"$(dirname "$0")/../{first.name}"'
    programs = zig.compilers(tools, target.triplet, usual)
    return {variable: programs[variable].name for variable in ("CC", "AR", "RANLIB")}


def _toolchain(target: Target, tools: Path) -> Dict[str, str]:
    """CC (AR, RANLIB) for the target: names of programs in ``tools``/bin, or paths."""
    if target.compiler == HOST_GCC:
        found = shutil.which("gcc")
        if found is None:
            raise BuildError("no gcc on PATH")
        return {"CC": found}
    if target.compiler == MUSL_GCC:
        return _musl_gcc(target, tools)
    if target.compiler == ZIG_CC:
        return _zig_compilers(target, tools)
    if target.compiler == OLD_GLIBC:
        assert target.c_library_version is not None
        return {"CC": old_glibc.prepare(target.c_library_version).cc}
    raise BuildError(f"no compiler {target.compiler!r}")


# --- building -------------------------------------------------------------------


def _host_options(target: Target) -> List[str]:
    if not target.emulated:
        return []
    return [f"--host={target.triplet}", f"--build={HOST}-pc-linux-gnu"]


def _zlib(target: Target, source: str, env: dict, deps: Path, jobs: int, log) -> None:
    _run(["./configure", "--static", f"--prefix={deps}"], cwd=source, env=env, log=log)
    _run(["make", f"-j{jobs}", "install"], cwd=source, env=env, log=log)


def _libffi(target: Target, source: str, env: dict, deps: Path, jobs: int, log) -> None:
    # 3.4.4's tramp.c calls open_temp_exec_file with no prototype in sight.
    # It returns int, as the implicit declaration says; clang refuses the
    # call unless told otherwise, GCC 12 only warns.
    flags = f"{env['CFLAGS']} -Wno-error=implicit-function-declaration"
    _run(
        [
            "./configure",
            *_host_options(target),
            f"--prefix={deps}",
            f"--libdir={deps}/lib",
            # It would ask the compiler, and zig's does not know the option.
            "--disable-multi-os-directory",
            "--disable-shared",
            "--enable-static",
            "--with-pic",
            "--disable-docs",
        ],
        cwd=source,
        env={**env, "CFLAGS": flags},
        log=log,
    )
    _run(["make", f"-j{jobs}", "install"], cwd=source, env=env, log=log)


LIBRARY_BUILDS = {"zlib": _zlib, "libffi": _libffi}


def _left_out(source: str) -> Dict[str, str]:
    """configure's answers that leave out every module not in MODULES."""
    listed = Path(source, "Modules", "Setup.stdlib.in").read_text()
    names = set(re.findall(r"^@MODULE_\w+_TRUE@(\w+)", listed, re.MULTILINE))
    missing = MODULES - names
    if missing:
        raise BuildError(f"Setup.stdlib.in no longer lists {', '.join(sorted(missing))}")
    return {f"py_cv_module_{name}": "n/a" for name in sorted(names - MODULES)}


def _configure_python(
    target: Target, source: str, env: dict, deps: Path, prefix: Path, build_python, log
) -> None:
    options = [
        f"--prefix={prefix}",
        "--disable-test-modules",
        "--without-doc-strings",
        # venv installs pip from the wheel in ensurepip; the base needs none.
        "--with-ensurepip=no",
        *target.configure,
    ]
    answers = _left_out(source)
    if build_python:
        options.append(f"--with-build-python={build_python}")
    if target.emulated:
        options += _host_options(target)
        answers.update(CROSS_ANSWERS)
    _run(["./configure", *options], cwd=source, env={**env, **answers}, log=log)


def _build_python(source: str, env: dict, jobs: int, log) -> None:
    _run(["make", f"-j{jobs}"], cwd=source, env=env, log=log)


def _install(source: str, env: dict, prefix: Path, partial: Path, jobs: int, log) -> None:
    """Install for ``prefix`` into ``partial``, which becomes ``prefix`` when renamed."""
    staging = partial / "staging"
    _run(["make", f"-j{jobs}", "install", f"DESTDIR={staging}"], cwd=source, env=env, log=log)
    installed = staging / prefix.relative_to("/")
    for item in installed.iterdir():
        item.rename(partial / item.name)
    shutil.rmtree(staging)
    # ThreadSanitizer reports CPython's own races unless told this release's
    # suppressions, which only its source holds.
    suppressions = Path(source, "Tools", "tsan")
    if suppressions.is_dir():
        shutil.copytree(suppressions, partial / "tsan")


def _describe(python: Path, emulator: List[str], target: Target) -> Dict[str, str]:
    """The interpreter runs, has what the suite needs, and is built as the target says."""
    probe = (
        "import ctypes, hashlib, json, os, sys, sysconfig, venv, zlib, ensurepip\n"
        "print(sys.version.split()[0])\n"
        "print(sysconfig.get_config_var('EXT_SUFFIX'))\n"
        "print(os.confstr('CS_GNU_LIBC_VERSION') if hasattr(ctypes.CDLL(None),"
        " 'gnu_get_libc_version') else '')\n"
        "print(sys.abiflags)\n"
    )
    done = subprocess.run([*emulator, python, "-c", probe], capture_output=True, text=True)
    if done.returncode != 0:
        raise BuildError(f"{python} lacks what the tests need:\n{done.stderr}")
    version, suffix, glibc, abiflags = (done.stdout.splitlines() + ["", ""])[:4]
    # The name that wheels give their extension modules for this platform.
    if target.triplet not in suffix:
        raise BuildError(f"{python} loads extension modules named *{suffix}")
    if abiflags != target.abiflags:
        raise BuildError(f"{python} has the ABI flags {abiflags!r}, not {target.abiflags!r}")
    headers = subprocess.run(
        ["readelf", "--program-headers", python], capture_output=True, text=True, check=True
    ).stdout
    [loader] = re.findall(r"Requesting program interpreter: ([^\]]+)\]", headers) or [""]
    if target.c_library == "musl":
        if Path(loader).name != f"ld-musl-{target.machine}.so.1":
            raise BuildError(f"{python} is not linked against musl: its loader is {loader!r}")
        # musl's loader, run by itself, says which release it is. The
        # emulator finds it in its root, but runs only what it is given.
        root = emulator[emulator.index("-L") + 1] if emulator else "/"
        itself = Path(root, loader.lstrip("/"))
        usage = subprocess.run([*emulator, itself], capture_output=True, text=True).stderr
        found = re.search(r"^Version (\S+)", usage, re.MULTILINE)
        if found is None:
            raise BuildError(f"{itself} does not say its version:\n{usage}")
        c_library_version = found.group(1)
    else:
        if not glibc.startswith("glibc "):
            raise BuildError(f"{python} is not linked against glibc")
        c_library_version = glibc.split()[1]
        if target.c_library_version and c_library_version != target.c_library_version:
            raise BuildError(f"{python} runs on glibc {c_library_version}")
    return {
        "version": version,
        "abiflags": abiflags,
        "c_library_version": c_library_version,
        "loader": loader,
    }


class _Clock:
    """Wall and CPU time of each step, the CPU time of the children it waited for."""

    def __init__(self) -> None:
        self.steps: Dict[str, Dict[str, float]] = {}
        self._mark = self._now()

    @staticmethod
    def _now() -> Tuple[float, float]:
        children = resource.getrusage(resource.RUSAGE_CHILDREN)
        return time.monotonic(), children.ru_utime + children.ru_stime

    def step(self, name: str) -> None:
        now = self._now()
        wall, cpu = (b - a for a, b in zip(self._mark, now))
        self.steps[name] = {"wall": round(wall, 1), "cpu": round(cpu, 1)}
        self._mark = now

    def total(self, what: str) -> float:
        return round(sum(step[what] for step in self.steps.values()), 1)


def _move(target: Target, partial: Path) -> dict:
    """The interpreter of another target, copied and pointed at this target's glibc."""
    assert target.moved_from is not None and target.c_library_version is not None
    found = prepare(target.moved_from)
    onto = old_glibc.prepare(target.c_library_version)
    clock = _Clock()
    started = time.monotonic()
    shutil.copytree(found.path, partial, symlinks=True, dirs_exist_ok=True)
    for moved in ("manifest.json", "build.log"):
        (partial / moved).unlink(missing_ok=True)
    old_glibc.relocate(partial, onto)
    described = _describe(partial / "bin" / "python3", [], target)
    prefix = entry(target)
    clock.step("move")
    return {
        "name": target.name,
        "moved_from": found.path,
        "python": str(prefix / "bin" / "python3"),
        "command": [str(prefix / "bin" / "python3")],
        "emulator": [],
        "machine": found.machine,
        "version": found.version,
        "abiflags": described["abiflags"],
        "c_library": found.c_library,
        "c_library_version": described["c_library_version"],
        "loader": described["loader"],
        "cc": onto.cc,
        "cpu_seconds": clock.total("cpu"),
        "wall_seconds": round(time.monotonic() - started, 1),
        "steps": clock.steps,
    }


def _build(target: Target, partial: Path) -> dict:
    if target.moved_from:
        return _move(target, partial)
    prefix = entry(target)
    # Before the clock starts, what comes from other entries, which have their
    # own times: the cross build's interpreter, zig, the old glibc. Kept with
    # the interpreter: what builds C for it afterwards.
    build_python = prepare(target.build_python).python if target.build_python else None
    tools = partial / "toolchain"
    compilers = _toolchain(target, tools)
    clock = _Clock()
    jobs = len(os.sched_getaffinity(0))
    work = partial / "build"
    architecture = DEBIAN_ARCHITECTURES.get(target.machine, "")
    suites = {suite for _, suite in (target.python, *target.libraries)}
    binary = (architecture, target.loader[1]) if target.emulated and target.loader else None
    apt = debian_archive.apt(work / "apt", suites, binary)
    debian_archive.update(apt)
    sources = {
        package: debian_archive.fetch_source(apt, package, suite, work / "src" / package)
        for package, suite in (target.python, *target.libraries)
    }
    versions = {package: found["version"] for package, found in sources.items()}
    runs_under: List[str] = []
    if binary and target.loader:
        loader = partial / "loader"
        for package in (target.loader[0], *target.runtime):
            found = debian_archive.download(apt, package, architecture, loader)
            versions[package] = found["version"]
        runs_under = [emulator(target.machine), "-L", str(prefix / "loader")]
    clock.step("fetch")

    env = {
        **os.environ,
        **compilers,
        "PATH": f"{tools / 'bin'}{os.pathsep}{os.environ['PATH']}",
        # zig's caches stay in the build tree.
        "ZIG_GLOBAL_CACHE_DIR": str(work / "zig-cache"),
        "ZIG_LOCAL_CACHE_DIR": str(work / "zig-cache"),
    }
    deps = work / "deps"
    log_path = partial / "build.log"
    with open(log_path, "w") as log:
        try:
            for package, _ in target.libraries:
                flags = {"CFLAGS": f"{OPTIMISATION} -fPIC"}
                LIBRARY_BUILDS[package](
                    target, sources[package]["source"], {**env, **flags}, deps, jobs, log
                )
            clock.step("libraries")
            source = sources[target.python[0]]["source"]
            env.update(
                {
                    "OPT": OPTIMISATION,
                    "CPPFLAGS": f"-I{deps}/include",
                    "LDFLAGS": f"-L{deps}/lib",
                    "PKG_CONFIG_PATH": f"{deps}/lib/pkgconfig",
                    "PKG_CONFIG_LIBDIR": f"{deps}/lib/pkgconfig",
                }
            )
            _configure_python(target, source, env, deps, prefix, build_python, log)
            clock.step("configure")
            _build_python(source, env, jobs, log)
            clock.step("python")
            _install(source, env, prefix, partial, jobs, log)
            clock.step("install")
        except subprocess.CalledProcessError as error:
            raise BuildError(f"{error}; the build's output is in {log_path}") from None
    shutil.rmtree(work)
    # Where the entry is until it is renamed.
    emulated = [runs_under[0], "-L", str(partial / "loader")] if runs_under else []
    described = _describe(partial / "bin" / "python3", emulated, target)
    clock.step("check")
    cc = compilers["CC"]
    return {
        "name": target.name,
        "python": str(prefix / "bin" / "python3"),
        "command": [*runs_under, str(prefix / "bin" / "python3")],
        "emulator": runs_under,
        "machine": target.machine,
        "version": described["version"],
        "abiflags": described["abiflags"],
        "c_library": target.c_library,
        "c_library_version": described["c_library_version"],
        "loader": described["loader"],
        # A C compiler for programs and libraries of this interpreter's
        # machine and C library.
        "cc": cc if os.path.isabs(cc) else str(prefix / "toolchain" / "bin" / cc),
        "packages": versions,
        "jobs": jobs,
        "cpu_seconds": clock.total("cpu"),
        "wall_seconds": clock.total("wall"),
        "steps": clock.steps,
    }


def prepare(target: Target) -> Interpreter:
    """The interpreter of ``target``, building it first if there is none."""
    reason = unavailable(target)
    if reason:
        raise BuildError(reason)
    found = cache.prepare(entry(target), lambda partial: _build(target, partial), log=_log)
    fields = {field.name: found[field.name] for field in dataclasses.fields(Interpreter)}
    return Interpreter(
        **{**fields, "command": tuple(fields["command"]), "emulator": tuple(fields["emulator"])}
    )
