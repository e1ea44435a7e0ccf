"""An arm64 Debian root: the aarch64 wheels' headers, and an aarch64 CPython to test them in.

Both come from one root, made once and cached (tools/cache.py) when a
session first asks for it:

* the cross build compiles against the root's Python headers (Debian's own
  pyconfig.h for the host only redirects to a per-architecture file, so the
  build gets a copy of the headers with the arm64 one in its place);
* the emulated test session runs the root's CPython under qemu-user,

      qemu-aarch64-static -L ROOT ROOT/usr/bin/python3

  (tools/guest.py makes its virtual environment).

The root is only debootstrap's first stage with every downloaded package
unpacked over it. The second stage would run the root's own programs, which
needs binfmt_misc handlers for arm64; those are global to the kernel, and
nothing here registers one. Without them an emulated process can execute
only host programs (see tests/emulation.py for what that means for the
tests).
"""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path
from typing import List, Optional

import cache
import host_packages

REPO = Path(__file__).resolve().parents[1]

MACHINE = "aarch64"  # platform.machine() there, and auditwheel's name for it
TRIPLET = "aarch64-linux-gnu"
TOOLCHAIN_FILE = REPO / "cmake" / f"{TRIPLET}.cmake"
CROSS_CC = f"{TRIPLET}-gcc"
EMULATOR = "qemu-aarch64-static"

# What building the root and the wheel against it needs from Debian.
HOST_PACKAGES = ["debootstrap", f"g++-{TRIPLET}", "qemu-user-static"]

# What the root is made from. A change here, or in _build, makes a new root.
RECIPE = {
    "arch": "arm64",
    "suite": "bookworm",
    "variant": "minbase",
    # libpython3-dev: the headers of the root's own python3, whatever its version.
    "include": ["python3", "libpython3-dev"],
    "mirror": "http://deb.debian.org/debian",
}


def needs_root_reason() -> Optional[str]:
    return cache.needs_root_reason("the arm64 root", "debootstrap, packages from apt")


def _log(message: str) -> None:
    print(f"arm64-root: {message}", file=sys.stderr, flush=True)


def _run(command: List[str]) -> None:
    _log("$ " + " ".join(command))
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


# --- the root -------------------------------------------------------------------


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


def _build(where: Path) -> dict:
    _run(
        [
            "debootstrap",
            "--foreign",
            f"--arch={RECIPE['arch']}",
            f"--variant={RECIPE['variant']}",
            f"--include={','.join(RECIPE['include'])}",
            RECIPE["suite"],
            str(where),
            RECIPE["mirror"],
        ]
    )
    archives = sorted((where / "var" / "cache" / "apt" / "archives").glob("*.deb"))
    _log(f"unpacking {len(archives)} packages into {where}")
    for deb in archives:
        _unpack(deb, where)
        deb.unlink()
    # What the packages' own scripts would have done: without it every
    # emulated interpreter compiles the standard library it imports afresh.
    libraries = sorted(str(p) for p in (where / "usr" / "lib").glob("python3*") if p.is_dir())
    _run(
        [
            EMULATOR,
            "-L",
            str(where),
            str(where / "usr" / "bin" / "python3"),
            "-m",
            "compileall",
            "-q",
            *libraries,
        ]
    )
    return {"recipe": RECIPE}


def root_path() -> Path:
    key = cache.recipe_key(RECIPE, _build, _unpack)
    return cache.cache_dir() / f"{RECIPE['arch']}-{RECIPE['suite']}-{key}"


def root() -> Path:
    """The arm64 root for this recipe, built on first use."""
    # Also what building and testing against the root needs.
    host_packages.ensure(HOST_PACKAGES)
    return Path(cache.prepare(root_path(), _build, log=_log)["path"])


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
