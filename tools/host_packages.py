"""Debian packages that a session needs on this machine, installed when missing.

Installing needs root; apt's locks are waited for by tools/apt-install, so
two runs on one machine do not fail each other.
"""

from __future__ import annotations

import os
import subprocess
from pathlib import Path
from typing import Iterable, List

APT_INSTALL = Path(__file__).resolve().with_name("apt-install")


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


def ensure(packages: Iterable[str]) -> None:
    """Install whichever of ``packages`` is missing, without their recommends."""
    absent = missing(packages)
    if not absent:
        return
    if os.geteuid() != 0:
        raise MissingPackages(f"missing Debian packages {', '.join(absent)}: run as root")
    subprocess.run(
        ["sh", str(APT_INSTALL), "--no-install-recommends", *absent],
        check=True,
        stdin=subprocess.DEVNULL,
    )
