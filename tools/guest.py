"""A virtual environment that the host's pip fills, of an interpreter that would run pip
too slowly: one of another machine, under qemu-user, or one built with ThreadSanitizer.

That interpreter (the guest) gets no pip of its own: the host's pip installs
the wheel and the test requirements into its site-packages, choosing wheels
for the guest's platform, which takes seconds where the guest's own pip took
minutes, and needs no ssl module in the guest.
"""

from __future__ import annotations

import json
import os
import shlex
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable, List, Optional

from packaging.requirements import Requirement

from common import pip_platform_options

_PROBE = (
    "import json, platform, sys, sysconfig\n"
    "print(json.dumps({'version': '%d.%d' % sys.version_info[:2], 'abiflags': sys.abiflags,\n"
    "    'machine': platform.machine(), 'libc': platform.libc_ver(),\n"
    "    'purelib': sysconfig.get_paths()['purelib']}))\n"
)


def applicable(requirements: Iterable[str], version: str, machine: str) -> List[str]:
    """Those of ``requirements`` whose markers hold for a CPython ``version`` ("3.X") of
    ``machine``: the host's pip would judge them by the host's own interpreter."""
    environment = {"python_version": version, "platform_machine": machine}
    return [
        r
        for r in requirements
        if Requirement(r).marker is None or Requirement(r).marker.evaluate(environment)
    ]


@dataclass(frozen=True)
class Guest:
    emulator: List[str]  # e.g. ["qemu-aarch64-static", "-L", ROOT]; [] for this machine's
    python: Path
    site_packages: Path
    version: str  # "3.X"
    abi: str  # "cp313", "cp313t"
    machine: str
    c_library: str
    c_library_version: str
    compiler: str  # a C compiler that builds for it

    def command(self, *arguments: str) -> List[str]:
        return [*self.emulator, str(self.python), *arguments]

    def pip_options(self) -> List[str]:
        """Host pip options that install for this interpreter into its site-packages."""
        return [
            "--target",
            str(self.site_packages),
            *pip_platform_options(
                self.machine, self.c_library, self.c_library_version, self.version, self.abi
            ),
            # Its own pip would take a wheel built here for it, too.
            "--platform",
            f"linux_{self.machine}",
        ]

    def requirements(self, requirements: Iterable[str]) -> List[str]:
        """Those of ``requirements`` whose markers hold for this interpreter."""
        return applicable(requirements, self.version, self.machine)

    def test_environment(self) -> dict:
        """What tests/platforms.py and tests/emulation.py need to know."""
        if not self.emulator:
            return {"VELMORA_TEST_CC": self.compiler}
        return {
            "VELMORA_TEST_EMULATOR": shlex.join(self.emulator),
            "VELMORA_TEST_GUEST_CC": self.compiler,
        }


def make(
    emulator: List[str],
    system_python: Path,
    where: Path,
    compiler: str,
    musl_version: str = "",
    env: Optional[dict] = None,
) -> Guest:
    """A fresh virtual environment of ``system_python`` (run by ``emulator``) at ``where``.

    ``musl_version`` is the guest's musl ("1.2.3"), which no interpreter can
    report; without it the guest is taken to run on glibc. ``env`` is added
    to the environment the guest runs in.
    """
    shutil.rmtree(where, ignore_errors=True)
    settings = {**os.environ, **(env or {})}
    command = [*emulator, str(system_python), "-m", "venv", "--without-pip", str(where)]
    subprocess.run(command, check=True, env=settings)
    python = where / "bin" / "python3"
    found = json.loads(
        subprocess.run(
            [*emulator, str(python), "-c", _PROBE],
            check=True,
            capture_output=True,
            text=True,
            env=settings,
        ).stdout
    )
    libc, libc_version = ("musl", musl_version) if musl_version else found["libc"]
    return Guest(
        emulator=list(emulator),
        python=python,
        site_packages=Path(found["purelib"]),
        version=found["version"],
        abi="cp" + found["version"].replace(".", "") + found["abiflags"],
        machine=found["machine"],
        c_library=libc,
        c_library_version=libc_version,
        compiler=compiler,
    )
