"""Building and auditing the release wheels, for the noxfile's `wheel` session.

Every wheel is built from the one sdist, with warnings as errors, and
audited as it was built and again as retagged into dist/: the files it
holds, auditwheel's policy (no newer than its family's floor), the stable
ABI (abi3audit --strict).
"""

from __future__ import annotations

import re
import shutil
import zipfile
from pathlib import Path

import nox
from packaging.utils import parse_wheel_filename
from platform_table import CROSS_MACHINE, MACHINE, WHEEL_FLOORS

# The project's own builds treat warnings as errors; the sdist's default
# build does not, so that a newer compiler cannot break a user's install.
STRICT_BUILD = "cmake.define.VELMORA_WARNINGS_AS_ERRORS=ON"


def policy(machine: str, family: str = "manylinux") -> str:
    return "{}_{}_{}_{}".format(family, *WHEEL_FLOORS[family], machine)


def one(session: nox.Session, pattern: str, where: Path) -> Path:
    matches = sorted(where.glob(pattern))
    if len(matches) != 1:
        session.error(f"expected one {pattern} in {where}, found {[m.name for m in matches]}")
    return matches[0]


def _check_files(session: nox.Session, wheel: Path) -> None:
    with zipfile.ZipFile(wheel) as archive:
        names = sorted(
            n for n in archive.namelist() if ".dist-info/" not in n and not n.endswith("/")
        )
    expected = ["velmora-stubs/__init__.pyi", "velmora.abi3.so", "velmora.pyi"]
    if names != expected:
        session.error(f"{wheel.name} holds {names}, expected {expected}")


def _auditwheel_show(session: nox.Session, wheel: Path, machine: str, family: str) -> None:
    report = session.run("auditwheel", "show", str(wheel), silent=True)
    assert isinstance(report, str)
    session.log(report.strip())
    # auditwheel names the most compatible policy the wheel meets; any
    # manylinux_2_N with N <= 17 loads wherever manylinux_2_17 does.
    words = " ".join(report.split())
    tag = r'consistent with the following platform tag: "{}_(\d+)_(\d+)_{}"'
    match = re.search(tag.format(family, re.escape(machine)), words)
    if not match or (int(match.group(1)), int(match.group(2))) > WHEEL_FLOORS[family]:
        session.error(f"{wheel.name} is not consistent with {policy(machine, family)}")


def audit_into(
    session: nox.Session, built: Path, dist: Path, machine: str, family: str = "manylinux"
) -> Path:
    """Audit a wheel as built, retag it into dist/ and audit the result."""
    _check_files(session, built)
    _auditwheel_show(session, built, machine, family)
    # --only-plat: the tag says what was checked, not whatever older policy
    # the symbols might happen to meet. auditwheel refuses to name another
    # machine's or C library's policy; "auto" is the one `show` found,
    # checked above.
    plat = policy(machine) if (machine, family) == (MACHINE, "manylinux") else "auto"
    session.run("auditwheel", "repair", "--plat", plat, "--only-plat", "-w", str(dist), str(built))
    release = one(session, f"velmora-*-cp38-abi3-*{policy(machine, family)}*.whl", dist)
    _check_files(session, release)
    _auditwheel_show(session, release, machine, family)
    session.run("abi3audit", "--strict", "--verbose", str(release))
    with zipfile.ZipFile(release) as archive:
        module_size = archive.getinfo("velmora.abi3.so").file_size
    session.log(
        f"{release.name}: {release.stat().st_size} bytes (velmora.abi3.so: {module_size} bytes)"
    )
    return release


def cross_tag(built: Path) -> str:
    """The wheel tag of ``built`` with the cross machine's platform in place of ours."""
    _, _, _, tags = parse_wheel_filename(built.name)
    [tag] = {f"{t.interpreter}-{t.abi}-linux_{CROSS_MACHINE}" for t in tags}
    return tag


def zig_compilers(machine: str, out: Path) -> dict:
    """CC and CXX that compile for musl on ``machine``, with zig's toolchain."""
    import built_python

    # The cached zig, not one installed into the session: zig's cache knows
    # its own library by path, and a path that changes with every clone would
    # make it build musl and its C++ runtime again, three minutes of the two
    # cores' time for each target.
    zig = built_python.prepare_zig()
    target = f"{machine}-linux-musl"
    compilers = {}
    for variable, mode in (("CC", "cc"), ("CXX", "c++")):
        script = out / "bin" / f"{target}-{mode}"
        script.parent.mkdir(parents=True, exist_ok=True)
        script.write_text(f'#!/bin/sh\nexec {zig} {mode} -target {target} "$@"\n')
        script.chmod(0o755)
        compilers[variable] = str(script)
    # zig locks and fills its global cache itself, one finished file at a
    # time, so it lives beside the cache's entries without being one.
    compilers["ZIG_GLOBAL_CACHE_DIR"] = str(built_python.zig_cache())
    compilers["ZIG_LOCAL_CACHE_DIR"] = str(out / "zig-cache")
    return compilers


def name_musl_libc(session: nox.Session, built: Path, machine: str) -> Path:
    """The wheel again, its module naming the C library as musl distributions do.

    Zig links against a C library it calls plain libc.so; auditwheel knows
    musl by the name libc.musl-<machine>.so.1, and musl's loader takes any
    libc.* name for itself.
    """
    unpacked = built.parent / "unpacked"
    shutil.rmtree(unpacked, ignore_errors=True)
    session.run("wheel", "unpack", "--dest", str(unpacked), str(built))
    [tree] = unpacked.iterdir()
    module = tree / "velmora.abi3.so"
    session.run("patchelf", "--replace-needed", "libc.so", f"libc.musl-{machine}.so.1", str(module))
    built.unlink()
    session.run("wheel", "pack", "--dest-dir", str(built.parent), str(tree))
    shutil.rmtree(unpacked)
    return one(session, built.name, built.parent)


def build(session: nox.Session, source: Path, out: Path, *settings: str, **kwargs) -> None:
    """``python -m build`` of ``source`` into ``out``, warnings as errors."""
    shutil.rmtree(out, ignore_errors=True)
    python = kwargs.pop("python", "python")
    command = [python, "-m", "build", f"--config-setting={STRICT_BUILD}", "--outdir", str(out)]
    session.run(*command, *settings, str(source), **kwargs)
