"""What a session needs of this machine, and the Debian packages installed when missing.

Each row of tools/platform_table.py says what it needs (``Needs``): the
Debian packages its builders and its suite run, and root, for what. The
noxfile ensures them in one place, before a session prepares anything, so
that any session runs by itself on a fresh machine.

Installing needs root. The sessions that run at once install one at a time,
under a lock of the machine's (``LOCK``), each asking dpkg again once it
holds it, so a package two of them miss is installed once; apt's own locks,
which other programs on the machine take too, are waited for by
tools/apt-install.
"""

from __future__ import annotations

import fcntl
import os
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable, List, Tuple

APT_INSTALL = Path(__file__).resolve().with_name("apt-install")
# Of the machine, not of a clone: every clone's sessions install through one apt.
_LOCKS = Path("/run/lock")
LOCK = (_LOCKS if _LOCKS.is_dir() else Path(tempfile.gettempdir())) / "velmora-packages.lock"


@dataclass(frozen=True)
class Needs:
    """Debian packages, and root with what it is for, each said once."""

    packages: Tuple[str, ...] = ()
    root: Tuple[str, ...] = ()

    def __or__(self, other: "Needs") -> "Needs":
        return Needs(
            tuple(dict.fromkeys((*self.packages, *other.packages))),
            tuple(dict.fromkeys((*self.root, *other.root))),
        )


def needs(*packages: str, root: str = "") -> Needs:
    return Needs(tuple(packages), (root,) if root else ())


def missing(packages: Iterable[str]) -> List[str]:
    """Those of ``packages`` that dpkg does not have installed."""
    absent = []
    for package in packages:
        status = subprocess.run(
            ["dpkg-query", "--show", "--showformat=${db:Status-Status}", package],
            capture_output=True,
            text=True,
        )
        if status.stdout != "installed":
            absent.append(package)
    return absent


class MissingPackages(RuntimeError):
    pass


def ensure(wanted: Needs) -> None:
    """Install whichever of the packages ``wanted`` is missing, without their recommends."""
    absent = missing(wanted.packages)
    if not absent:
        return
    if os.geteuid() != 0:
        raise MissingPackages(f"missing Debian packages {', '.join(absent)}: run as root")
    with open(LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        # Whoever held the lock may have installed them.
        absent = missing(absent)
        if not absent:
            return
        subprocess.run(
            ["sh", str(APT_INSTALL), "--no-install-recommends", *absent],
            check=True,
            stdin=subprocess.DEVNULL,
        )
