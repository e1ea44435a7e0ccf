"""A Debian root of another machine: headers its wheels build against, a CPython to test them.

Both come from one root per (suite, machine), made once and cached
(tools/cache.py) when a session first asks for it:

* a cross build compiles against the root's Python headers (Debian's own
  pyconfig.h only redirects to a per-architecture file, so the build gets
  a copy of the headers with the machine's own in its place);
* the emulated test session runs the root's CPython under qemu-user,

      qemu-aarch64-static -L ROOT ROOT/usr/bin/python3

  (tools/guest.py makes its virtual environment).

The root is only debootstrap's first stage with every downloaded package
unpacked over it. The second stage would run the root's own programs, which
needs binfmt_misc handlers for that machine; those are global to the
kernel, and nothing here registers one. Without them an emulated process
can execute only host programs (see tests/emulation.py for what that means
for the tests).
"""

from __future__ import annotations

import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional

import cache
import host_packages
from common import DEBIAN_ARCHITECTURES, MIRROR, QEMU_PACKAGE, Log, emulator

# What the root is made from, beside its suite and machine.
RECIPE = {
    "variant": "minbase",
    # libpython3-dev: the headers of the root's own python3, whatever its version.
    "include": ["python3", "libpython3-dev"],
    "mirror": MIRROR,
}

_log = Log("emulated-root")
CODE = cache.code(__file__)


@dataclass(frozen=True)
class Root:
    """A prepared root of ``machine``, and how to run its programs here."""

    path: Path
    machine: str

    @property
    def triplet(self) -> str:
        return f"{self.machine}-linux-gnu"

    @property
    def emulator(self) -> List[str]:
        return [emulator(self.machine), "-L", str(self.path)]

    @property
    def python(self) -> Path:
        return self.path / "usr" / "bin" / "python3"

    @property
    def compiler(self) -> str:
        """Debian's cross compiler for C programs of the root's machine."""
        return f"{self.triplet}-gcc"

    def python_headers(self, out: Path) -> Path:
        """A copy of the root's Python headers whose pyconfig.h is the machine's own."""
        [include] = sorted((self.path / "usr" / "include").glob("python3.*"))
        headers = out / include.name
        shutil.rmtree(headers, ignore_errors=True)
        shutil.copytree(include, headers)
        own = self.path / "usr" / "include" / self.triplet / include.name / "pyconfig.h"
        shutil.copy2(own, headers / "pyconfig.h")
        return headers


ROOT = "debootstrap, packages from apt"


def unavailable(suite: str, machine: str) -> Optional[str]:
    what = f"the {suite} root for {machine}"
    if machine not in DEBIAN_ARCHITECTURES:
        return f"{what}: Debian has no architecture known here for {machine}"
    return cache.needs_root(what, ROOT)


def needs() -> host_packages.Needs:
    """What building the root and running its programs needs."""
    return host_packages.needs("debootstrap", QEMU_PACKAGE, root=ROOT)


def compiler_package(machine: str) -> str:
    """The Debian package of ``Root.compiler``."""
    return f"gcc-{machine}-linux-gnu"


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


def _build(suite: str, machine: str, where: Path) -> dict:
    _log.run(
        [
            "debootstrap",
            "--foreign",
            f"--arch={DEBIAN_ARCHITECTURES[machine]}",
            f"--variant={RECIPE['variant']}",
            f"--include={','.join(RECIPE['include'])}",
            suite,
            where,
            RECIPE["mirror"],
        ],
        stdout=subprocess.DEVNULL,
    )
    archives = sorted((where / "var" / "cache" / "apt" / "archives").glob("*.deb"))
    _log(f"unpacking {len(archives)} packages into {where}")
    for deb in archives:
        _unpack(deb, where)
        deb.unlink()
    # What the packages' own scripts would have done: without it every
    # emulated interpreter compiles the standard library it imports afresh.
    libraries = sorted(str(p) for p in (where / "usr" / "lib").glob("python3*") if p.is_dir())
    python = where / "usr" / "bin" / "python3"
    _log.run(
        [emulator(machine), "-L", where, python, "-m", "compileall", "-q", *libraries],
        stdout=subprocess.DEVNULL,
    )
    return {"suite": suite, "machine": machine, "recipe": RECIPE}


def entry(suite: str, machine: str) -> Path:
    return cache.entry("root", f"{suite}-{machine}", cache.key([suite, machine, RECIPE], CODE))


def listed(suite: str, machine: str) -> cache.Entry:
    architecture = DEBIAN_ARCHITECTURES[machine]
    holds = (
        f"a Debian {suite} root for {architecture}: its CPython, run under qemu-user, and its "
        "Python headers, which cross builds take"
    )
    return cache.Entry(entry(suite, machine), holds, Path(__file__).name)


def prepare(suite: str, machine: str) -> Root:
    """The root of ``suite`` for ``machine``, built on first use."""
    reason = unavailable(suite, machine)
    if reason:
        raise RuntimeError(reason)
    where = entry(suite, machine)
    found = cache.prepare(where, lambda partial: _build(suite, machine, partial), log=_log)
    return Root(Path(found["path"]), machine)
