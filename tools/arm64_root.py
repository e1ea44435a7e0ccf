"""The aarch64 wheel on a machine that is not aarch64: its headers and its test interpreter.

Both come from one Debian arm64 root, made once and cached outside the clone:

* the cross build compiles against the root's Python headers (Debian's own
  pyconfig.h for the host only redirects to a per-architecture file, so the
  build gets a copy of the headers with the arm64 one in its place);
* the emulated test session runs the root's CPython under qemu-user,

      qemu-aarch64-static -L ROOT ROOT/usr/bin/python3

  with the test requirements and the wheel put into its environment by the
  host's pip.

The root is only debootstrap's first stage with every downloaded package
unpacked over it. The second stage would run the root's own programs, which
needs binfmt_misc handlers for arm64; those are global to the kernel, and
nothing here registers one. Without them an emulated process can execute
only host programs (see tests/emulation.py for what that means for the
tests).
"""

from __future__ import annotations

import hashlib
import inspect
import json
import shlex
import shutil
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable, List

import debian_root
import nox
from packaging.requirements import Requirement

REPO = Path(__file__).resolve().parents[1]

MACHINE = "aarch64"  # platform.machine() there, and auditwheel's name for it
TRIPLET = "aarch64-linux-gnu"
TOOLCHAIN_FILE = REPO / "cmake" / f"{TRIPLET}.cmake"
CROSS_CC = f"{TRIPLET}-gcc"
EMULATOR = "qemu-aarch64-static"

# The Debian programs this needs, by the package that brings each.
HOST_PROGRAMS = {
    "debootstrap": "debootstrap",
    f"{TRIPLET}-g++": f"g++-{TRIPLET}",
    EMULATOR: "qemu-user-static",
}

# What the root is made from. A change here, or in _build, makes a new root.
RECIPE = {
    "arch": "arm64",
    "suite": "bookworm",
    "variant": "minbase",
    # libpython3-dev: the headers of the root's own python3, whatever its version.
    "include": ["python3", "libpython3-dev"],
    "mirror": "http://deb.debian.org/debian",
}


def require(session: nox.Session) -> None:
    missing = [
        f"{program} ({package})"
        for program, package in HOST_PROGRAMS.items()
        if shutil.which(program) is None
    ]
    if missing:
        session.error(f"missing {', '.join(missing)}: `make wheel` and `make test` install them")


# --- the root -------------------------------------------------------------------


def _cache() -> Path:
    # Beside the Debian unstable root: both are built by debootstrap as root.
    return debian_root.cache_dir()


def _unpack(deb: Path, root: Path) -> None:
    # Not `dpkg-deb -x`: its tar replaces the root's merged-/usr symlinks
    # (bin -> usr/bin, lib -> usr/lib) with plain directories.
    contents = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", str(deb)], stdout=subprocess.PIPE)
    unpacked = subprocess.run(
        ["tar", "-x", "--keep-directory-symlink", "-C", str(root), "-f", "-"],
        stdin=contents.stdout,
    )
    assert contents.stdout is not None
    contents.stdout.close()
    if contents.wait() != 0 or unpacked.returncode != 0:
        raise RuntimeError(f"unpacking {deb.name} failed")


def _build(session: nox.Session, where: Path) -> None:
    session.run(
        "debootstrap",
        "--foreign",
        f"--arch={RECIPE['arch']}",
        f"--variant={RECIPE['variant']}",
        f"--include={','.join(RECIPE['include'])}",
        RECIPE["suite"],
        str(where),
        RECIPE["mirror"],
        external=True,
        silent=True,
    )
    archives = sorted((where / "var" / "cache" / "apt" / "archives").glob("*.deb"))
    session.log(f"unpacking {len(archives)} packages into {where}")
    for deb in archives:
        _unpack(deb, where)
        deb.unlink()
    # What the packages' own scripts would have done: without it every
    # emulated interpreter compiles the standard library it imports afresh.
    libraries = sorted(str(p) for p in (where / "usr" / "lib").glob("python3*") if p.is_dir())
    session.run(
        EMULATOR,
        "-L",
        str(where),
        str(where / "usr" / "bin" / "python3"),
        "-m",
        "compileall",
        "-q",
        *libraries,
        external=True,
        silent=True,
    )


def _key() -> str:
    recipe = (
        json.dumps(RECIPE, sort_keys=True) + inspect.getsource(_build) + inspect.getsource(_unpack)
    )
    return hashlib.sha256(recipe.encode()).hexdigest()[:16]


def root(session: nox.Session) -> Path:
    """The arm64 root for this recipe, built on first use."""
    cache = _cache()
    done = cache / f"{RECIPE['arch']}-{RECIPE['suite']}-{_key()}"
    if done.is_dir():
        session.log(f"arm64 root: {done}")
        return done
    cache.mkdir(parents=True, exist_ok=True)
    # Built beside its final place and renamed when complete, so that an
    # interrupted build is never taken for a root.
    building = Path(tempfile.mkdtemp(prefix=f".{done.name}.", dir=cache))
    try:
        _build(session, building)
        try:
            building.rename(done)
        except OSError:
            if not done.is_dir():  # not a concurrent run that finished first
                raise
    finally:
        shutil.rmtree(building, ignore_errors=True)
    session.log(f"arm64 root: {done}")
    return done


# --- building against it ---------------------------------------------------------


def python_headers(root: Path, out: Path) -> Path:
    """A copy of the root's Python headers whose pyconfig.h is the arm64 one."""
    [include] = sorted((root / "usr" / "include").glob("python3.*"))
    headers = out / include.name
    shutil.rmtree(headers, ignore_errors=True)
    shutil.copytree(include, headers)
    shutil.copy2(
        root / "usr" / "include" / TRIPLET / include.name / "pyconfig.h", headers / "pyconfig.h"
    )
    return headers


def cross_build_settings(headers: Path, tag: str, toolchain: Path = TOOLCHAIN_FILE) -> List[str]:
    """`python -m build` options that cross-build the wheel for aarch64 as ``tag``."""
    return [
        f"-Ccmake.toolchain-file={toolchain}",
        # The hints describe the interpreter running the build, not the target.
        "-Ccmake.python-hints=false",
        f"-Ccmake.define.Python_INCLUDE_DIR={headers}",
        # Set here rather than through _PYTHON_HOST_PLATFORM, which would also
        # make pip pick aarch64 wheels for the build's own tools.
        f"-Cwheel.tags={tag}",
    ]


# --- the emulated interpreter ----------------------------------------------------


@dataclass(frozen=True)
class Guest:
    """A virtual environment of the root's CPython, run under the emulator."""

    root: Path
    python: Path
    site_packages: Path
    version: str  # "3.X"
    glibc: str  # "2.N"

    @property
    def emulator(self) -> List[str]:
        return [EMULATOR, "-L", str(self.root)]

    def command(self, *arguments: str) -> List[str]:
        return [*self.emulator, str(self.python), *arguments]

    def pip_options(self) -> List[str]:
        """Host pip options that install for this interpreter into its site-packages."""
        # Every manylinux policy its C library meets, down to aarch64's
        # oldest (manylinux_2_17, alias manylinux2014), named one by one: not
        # every pip counts the older ones in by itself.
        major, minor = (int(part) for part in self.glibc.split("."))
        platforms = [f"manylinux_{major}_{m}_{MACHINE}" for m in range(minor, 17 - 1, -1)]
        platforms.append(f"manylinux2014_{MACHINE}")
        return [
            "--target",
            str(self.site_packages),
            "--only-binary=:all:",
            *(option for platform in platforms for option in ("--platform", platform)),
            "--python-version",
            self.version,
            "--implementation",
            "cp",
            "--abi",
            "cp" + self.version.replace(".", ""),
        ]

    def requirements(self, requirements: Iterable[str]) -> List[str]:
        """Those of ``requirements`` whose markers hold for this interpreter."""
        environment = {"python_version": self.version, "platform_machine": MACHINE}
        return [
            r
            for r in requirements
            if Requirement(r).marker is None or Requirement(r).marker.evaluate(environment)
        ]

    def test_environment(self) -> dict:
        """What tests/emulation.py needs to know."""
        return {
            "VELMORA_TEST_EMULATOR": shlex.join(self.emulator),
            "VELMORA_TEST_GUEST_CC": CROSS_CC,
        }


def guest(session: nox.Session, root: Path, where: Path) -> Guest:
    """A fresh virtual environment of the root's python3 at ``where``."""
    shutil.rmtree(where, ignore_errors=True)
    system = root / "usr" / "bin" / "python3"
    emulator = [EMULATOR, "-L", str(root)]
    # No pip inside: the host's pip fills it.
    session.run(*emulator, str(system), "-m", "venv", "--without-pip", str(where), external=True)
    python = where / "bin" / "python3"
    probe = (
        "import os, sys, sysconfig\n"
        "print('%d.%d' % sys.version_info[:2])\n"
        "print(os.confstr('CS_GNU_LIBC_VERSION').split()[1])\n"
        "print(sysconfig.get_paths()['purelib'])\n"
    )
    output = session.run(*emulator, str(python), "-c", probe, external=True, silent=True)
    assert isinstance(output, str)
    version, glibc, site_packages = output.split()
    return Guest(
        root=root, python=python, site_packages=Path(site_packages), version=version, glibc=glibc
    )
