"""Each session's needs name the Debian packages of the programs its steps run.

A program is looked up here, where it is installed, and its package asked of
dpkg: a session that runs it on a fresh machine must have that package in
its needs, which it installs before it prepares anything.
"""

from __future__ import annotations

import re
import shutil
import subprocess
from pathlib import Path

import pytest

import built_python
import common
import emulated_root
import platform_table
import wheels
from environments import BuiltPython, DebianRoot, EmulatedRoot

ROOT = Path(__file__).resolve().parents[2]

ROWS = platform_table.table("x86_64")


def _package(program: str) -> str:
    found = shutil.which(program)
    if found is None:
        pytest.skip(f"{program} is not installed here, so its package cannot be looked up")
    owner = subprocess.run(["dpkg", "-S", found], capture_output=True, text=True)
    if owner.returncode != 0:
        pytest.skip(f"dpkg does not know {found}")
    return owner.stdout.split(":")[0]


def _toolchain_compilers(machine: str, c_library: str):
    text = (ROOT / "cmake" / f"{machine}-linux-{c_library}.cmake").read_text()
    return re.findall(r"set\(CMAKE_(?:C|CXX)_COMPILER (\S+)\)", text)


def _programs(row: platform_table.Platform, suite):
    """The programs of the machine that the session runs, as its steps name them."""
    found = []
    route = row.route
    if suite.install == "wheel" and isinstance(route, wheels.Cross) and not route.zig:
        found += _toolchain_compilers(row.environment.machine, "gnu")
    environment = row.environment
    if environment.machine != "x86_64":
        found.append(common.emulator(environment.machine))
    if isinstance(environment, EmulatedRoot):
        found.append(emulated_root.Root(Path("/"), environment.machine).compiler)
    if isinstance(environment, (DebianRoot, EmulatedRoot)):
        found.append("debootstrap")
    if isinstance(environment, BuiltPython):
        target = environment.target
        found += {
            built_python.MUSL_GCC: ["musl-gcc"],
            built_python.OLD_GLIBC: ["gawk", "bison"],
        }.get(target.compiler, [])
        found += ["patchelf"] if target.moved_from else []
    if suite.memcheck and not isinstance(environment, DebianRoot):
        found.append("valgrind")
    return found


CASES = [(row, suite) for row in ROWS for suite in row.sessions if _programs(row, suite)]


@pytest.mark.parametrize("row, suite", CASES, ids=[row.session_name(suite) for row, suite in CASES])
def test_a_session_needs_the_packages_of_the_programs_it_runs(row, suite):
    wanted = row.needs(suite).packages
    for program in _programs(row, suite):
        assert _package(program) in wanted, f"{row.session_name(suite)} runs {program}"
