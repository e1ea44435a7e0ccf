"""Release and test sessions for velmora.

`nox` builds the release artifacts once (session `wheel`), then installs that
one wheel into a fresh virtual environment for every CPython 3.8+ found on
this machine and runs the test suite there (`tests-3.X`), and finally does
the same from the sdist on the oldest of them (`sdist`).

The releases this machine lacks (3.14 on, and their debug builds) run in a
Debian unstable root (tools/debian_root.py) with the newest glibc: the same
wheel in `tests-3.X-sid` and `tests-3.Xd-sid`, memcheck on the newest, and
the sdist built there with GCC and with clang (`sdist-gcc-sid`,
`sdist-clang-sid`). They need root; without it they say so and are skipped.

The wheel is for this machine's architecture. A machine that is not aarch64
also cross-builds the aarch64 wheel and tests it in an arm64 Debian root's
CPython under qemu-user (`tests-aarch64-emulated`; tools/arm64_root.py).

As root the same sdist also becomes the musllinux wheel, built and tested on
a CPython linked against musl (`tests-musl`; tools/musl_python.py), and
PyPy in the Debian unstable root builds the sdist itself (`sdist-pypy-sid`).

Two sessions check the code itself: `sanitizers` runs the suite against the
sdist built with AddressSanitizer and UBSan, and `lint` runs clang-tidy,
clang-format, cppcheck and ruff.

The interpreters are found here rather than named: a session is defined only
for an interpreter that actually runs, so nox never has one to skip.
"""

from __future__ import annotations

import glob
import os
import platform
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import nox
from packaging.utils import parse_wheel_filename

ROOT = Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT / "tools"))
import debian_root  # noqa: E402
import arm64_root  # noqa: E402
import musl_python  # noqa: E402

DIST = ROOT / "dist"
BUILD = ROOT / "build"
# The wheels as the build backend makes them, before auditwheel retags them.
WHEELHOUSE = BUILD / "wheelhouse"
# The machine's name as platform.machine() and auditwheel's policies spell it.
MACHINE = platform.machine()
OLDEST_GLIBC = (2, 17)
# The oldest C library of each family of wheels: musllinux_1_2 is what
# cibuildwheel builds and every current musl distribution meets.
OLDEST_C_LIBRARY = {"manylinux": OLDEST_GLIBC, "musllinux": (1, 2)}
CROSS_MACHINE = arm64_root.MACHINE if MACHINE != arm64_root.MACHINE else None
# The arm64 root that the cross build and its emulated tests need is made by
# debootstrap, which needs root; elsewhere only this machine's wheel is built.
CROSS_REFUSAL = debian_root.needs_root_reason() if CROSS_MACHINE else None
OLDEST_PYTHON = (3, 8)
# The project's own builds treat warnings as errors; the sdist's default
# build does not, so that a newer compiler cannot break a user's install.
STRICT_BUILD = "cmake.define.VELMORA_WARNINGS_AS_ERRORS=ON"
# The memcheck run is its own session: slow, and off in the others.
MEMCHECK_TESTS = ["tests/stress/test_memcheck.py"]
MEMCHECK_ENV = {"VELMORA_MEMCHECK": "1"}
RELEASE_TOOLS = ["build>=1", "auditwheel>=6.1", "abi3audit>=0.0.10", "patchelf>=0.17", "twine>=5"]

PYPROJECT = nox.project.load_toml(ROOT / "pyproject.toml")
TEST_REQUIREMENTS = nox.project.dependency_groups(PYPROJECT, "test")

nox.options.default_venv_backend = "venv"
nox.options.reuse_venv = "no"
nox.options.error_on_external_run = True
nox.options.error_on_missing_interpreters = True


# --- finding the interpreters -------------------------------------------------

_PROBE = (
    "import sys, ensurepip, venv\n"
    "print(sys.implementation.name, sys.version_info[0], sys.version_info[1])\n"
    "print(sys.executable)\n"
)


def _pyenv_root() -> str:
    root = os.environ.get("PYENV_ROOT")
    if root:
        return root
    pyenv = shutil.which("pyenv")
    if pyenv:
        try:
            result = subprocess.run(
                [pyenv, "root"], capture_output=True, text=True, timeout=30, check=True
            )
            if result.stdout.strip():
                return result.stdout.strip()
        except (OSError, subprocess.SubprocessError):
            pass
    return os.path.expanduser("~/.pyenv")


def _candidates() -> list[str]:
    # PATH first: what the user runs as python3.X wins over another copy of
    # the same version. pyenv's shims are on PATH too but only answer for the
    # selected versions, so the others are taken from pyenv's own tree.
    found = [shutil.which(f"python3.{minor}") for minor in range(OLDEST_PYTHON[1], 40)]
    pattern = os.path.join(_pyenv_root(), "versions", "*", "bin", "python3.*")
    found += sorted(p for p in glob.glob(pattern) if re.search(r"/python3\.\d+$", p))
    return [p for p in found if p]


def _find_interpreters() -> dict[str, str]:
    """Map "3.X" to an interpreter that runs and can make a virtual environment."""
    interpreters: dict[str, str] = {}
    for candidate in _candidates():
        try:
            result = subprocess.run(
                [candidate, "-c", _PROBE],
                capture_output=True,
                text=True,
                timeout=60,
                stdin=subprocess.DEVNULL,
            )
        except (OSError, subprocess.SubprocessError):
            continue
        lines = result.stdout.split("\n")
        if result.returncode != 0 or len(lines) < 2:
            continue
        name, major, minor = lines[0].split()
        if name != "cpython" or (int(major), int(minor)) < OLDEST_PYTHON:
            continue
        interpreters.setdefault(f"{major}.{minor}", lines[1])
    return dict(sorted(interpreters.items(), key=lambda item: int(item[0].split(".")[1])))


INTERPRETERS = _find_interpreters()


# --- helpers ------------------------------------------------------------------


def _one(session: nox.Session, pattern: str, where: Path) -> Path:
    matches = sorted(where.glob(pattern))
    if len(matches) != 1:
        session.error(f"expected one {pattern} in {where}, found {[m.name for m in matches]}")
    return matches[0]


def _policy(machine: str, family: str = "manylinux") -> str:
    return "{}_{}_{}_{}".format(family, *OLDEST_C_LIBRARY[family], machine)


def _release_wheel(session: nox.Session, machine: str = MACHINE, family: str = "manylinux") -> Path:
    return _one(session, f"velmora-*-cp38-abi3-*{_policy(machine, family)}*.whl", DIST)


def _check_wheel_files(session: nox.Session, wheel: Path) -> None:
    with zipfile.ZipFile(wheel) as archive:
        names = sorted(
            n for n in archive.namelist() if ".dist-info/" not in n and not n.endswith("/")
        )
    expected = ["velmora-stubs/__init__.pyi", "velmora.abi3.so", "velmora.pyi"]
    if names != expected:
        session.error(f"{wheel.name} holds {names}, expected {expected}")


def _auditwheel_show(
    session: nox.Session, wheel: Path, machine: str, family: str = "manylinux"
) -> str:
    report = session.run("auditwheel", "show", str(wheel), silent=True)
    assert isinstance(report, str)
    session.log(report.strip())
    # auditwheel names the most compatible policy the wheel meets; any
    # manylinux_2_N with N <= 17 loads wherever manylinux_2_17 does.
    words = " ".join(report.split())
    tag = r'consistent with the following platform tag: "{}_(\d+)_(\d+)_{}"'
    match = re.search(tag.format(family, re.escape(machine)), words)
    if not match or (int(match.group(1)), int(match.group(2))) > OLDEST_C_LIBRARY[family]:
        session.error(f"{wheel.name} is not consistent with {_policy(machine, family)}")
    return report


def _audit_into_dist(
    session: nox.Session, built: Path, machine: str, family: str = "manylinux"
) -> Path:
    """Audit a wheel as built, retag it into dist/ and audit the result."""
    _check_wheel_files(session, built)
    _auditwheel_show(session, built, machine, family)
    # --only-plat: the tag says what was checked, not whatever older policy
    # the symbols might happen to meet. auditwheel refuses to name another
    # machine's or C library's policy; "auto" is the one `show` found,
    # checked above.
    plat = _policy(machine) if (machine, family) == (MACHINE, "manylinux") else "auto"
    session.run("auditwheel", "repair", "--plat", plat, "--only-plat", "-w", str(DIST), str(built))
    release = _release_wheel(session, machine, family)
    _check_wheel_files(session, release)
    _auditwheel_show(session, release, machine, family)
    session.run("abi3audit", "--strict", "--verbose", str(release))
    with zipfile.ZipFile(release) as archive:
        module_size = archive.getinfo("velmora.abi3.so").file_size
    session.log(
        f"{release.name}: {release.stat().st_size} bytes (velmora.abi3.so: {module_size} bytes)"
    )
    return release


def _pytest(session: nox.Session) -> None:
    # The console script, not `python -m pytest`: that would put the working
    # directory on sys.path, and the tests must import the installed module.
    # pytest fails (exit 5) when it collects nothing, and nox fails with it.
    # Arguments after `--` replace the default selection (the whole suite).
    session.run("pytest", *(session.posargs or ["tests"]))


# --- sessions -----------------------------------------------------------------


@nox.session
def wheel(session: nox.Session) -> None:
    """Build the sdist and, from it, the abi3 wheels; audit and retag them into dist/.

    The wheel for this machine, and on a machine that is not aarch64 also
    the aarch64 one, cross-built against the arm64 root's headers.
    """
    if CROSS_MACHINE and not CROSS_REFUSAL:
        arm64_root.require(session)
    session.install(*RELEASE_TOOLS)
    shutil.rmtree(WHEELHOUSE, ignore_errors=True)
    for old in DIST.glob("velmora-*"):
        old.unlink()
    DIST.mkdir(exist_ok=True)

    # Without --sdist/--wheel, build makes the wheel from the sdist: the
    # released wheel is what the released sdist builds.
    session.run(
        "python",
        "-m",
        "build",
        f"--config-setting={STRICT_BUILD}",
        "--outdir",
        str(WHEELHOUSE),
        str(ROOT),
    )
    built = _one(session, f"velmora-*-cp38-abi3-linux_{MACHINE}.whl", WHEELHOUSE)
    sdist = _one(session, "velmora-*.tar.gz", WHEELHOUSE)
    releases = [_audit_into_dist(session, built, MACHINE)]

    if CROSS_MACHINE and CROSS_REFUSAL:
        session.warn(f"the {CROSS_MACHINE} wheel is not built: {CROSS_REFUSAL}")
    elif CROSS_MACHINE:
        # From the same sdist, with the same tags but the other machine's.
        headers = arm64_root.python_headers(arm64_root.root(session), BUILD / CROSS_MACHINE)
        _, _, _, tags = parse_wheel_filename(built.name)
        [tag] = {f"{t.interpreter}-{t.abi}-linux_{CROSS_MACHINE}" for t in tags}
        session.run(
            "python",
            "-m",
            "build",
            "--wheel",
            f"--config-setting={STRICT_BUILD}",
            "--outdir",
            str(WHEELHOUSE),
            *arm64_root.cross_build_settings(headers, tag),
            str(sdist),
        )
        cross = _one(session, f"velmora-*-cp38-abi3-linux_{CROSS_MACHINE}.whl", WHEELHOUSE)
        releases.append(_audit_into_dist(session, cross, CROSS_MACHINE))

    if MUSL_REFUSAL:
        session.warn(f"the musllinux wheels are not built: {MUSL_REFUSAL}")
    else:
        releases.append(_musl_wheel(session, sdist))
        if CROSS_MACHINE and not CROSS_REFUSAL:
            releases.append(_musl_cross_wheel(session, sdist, built))

    shutil.copy2(sdist, DIST / sdist.name)
    session.run("twine", "check", "--strict", *map(str, releases), str(DIST / sdist.name))
    session.log(f"{sdist.name}: {sdist.stat().st_size} bytes")


# --- the musllinux wheel ---------------------------------------------------------
# Built from the same sdist by a CPython linked against musl
# (tools/musl_python.py), as pip builds it on a musl system, with zig's C and
# C++ compilers for musl: Debian has no C++ library for musl, and zig carries
# musl and C++ headers of its own, the same on every machine.

MUSL_TOOLCHAIN = ["ziglang==0.17.0", "wheel>=0.42"]
MUSL_REFUSAL = musl_python.needs_root_reason()
MUSL_BUILD = BUILD / "musl"
MUSL_CROSS_TOOLCHAIN = ROOT / "cmake" / "aarch64-linux-musl.cmake"


def _musl_interpreter(session: nox.Session) -> str:
    try:
        return musl_python.prepare()["python"]
    except (OSError, subprocess.SubprocessError, musl_python.MuslPythonError) as error:
        session.error(f"could not build the musl CPython: {error}")


def _musl_venv(session: nox.Session, where: Path) -> Path:
    """A fresh virtual environment of the musl CPython; returns its python."""
    shutil.rmtree(where, ignore_errors=True)
    session.run(_musl_interpreter(session), "-m", "venv", str(where), external=True)
    return where / "bin" / "python"


def _zig_compilers(session: nox.Session, machine: str = MACHINE) -> dict:
    """CC and CXX that compile for musl on ``machine``, with zig's toolchain."""
    where = "import pathlib, ziglang; print(pathlib.Path(ziglang.__file__).with_name('zig'))"
    zig = session.run("python", "-c", where, silent=True)
    assert isinstance(zig, str)
    target = f"{machine}-linux-musl"
    compilers = {}
    for variable, mode in (("CC", "cc"), ("CXX", "c++")):
        script = MUSL_BUILD / "bin" / f"{target}-{mode}"
        script.parent.mkdir(parents=True, exist_ok=True)
        script.write_text(f'#!/bin/sh\nexec {zig.strip()} {mode} -target {target} "$@"\n')
        script.chmod(0o755)
        compilers[variable] = str(script)
    # Zig's caches stay in the build tree.
    compilers["ZIG_GLOBAL_CACHE_DIR"] = str(MUSL_BUILD / "zig-cache")
    compilers["ZIG_LOCAL_CACHE_DIR"] = str(MUSL_BUILD / "zig-cache")
    return compilers


def _musl_wheel(session: nox.Session, sdist: Path) -> Path:
    session.install(*MUSL_TOOLCHAIN)
    python = _musl_venv(session, MUSL_BUILD / "build-venv")
    session.run(str(python), "-m", "pip", "install", "--quiet", "build>=1", external=True)
    out = MUSL_BUILD / "wheelhouse"
    shutil.rmtree(out, ignore_errors=True)
    session.run(
        str(python),
        "-m",
        "build",
        "--wheel",
        f"--config-setting={STRICT_BUILD}",
        "--outdir",
        str(out),
        str(sdist),
        env=_zig_compilers(session),
        external=True,
    )
    built = _one(session, f"velmora-*-cp38-abi3-linux_{MACHINE}.whl", out)
    return _audit_into_dist(session, _name_musl_libc(session, built, MACHINE), MACHINE, "musllinux")


def _musl_cross_wheel(session: nox.Session, sdist: Path, glibc_wheel: Path) -> Path:
    """The aarch64 musllinux wheel, cross-built against the arm64 root's headers.

    Audited only: there is no CPython linked against musl for aarch64 here.
    """
    headers = arm64_root.python_headers(arm64_root.root(session), MUSL_BUILD / CROSS_MACHINE)
    _, _, _, tags = parse_wheel_filename(glibc_wheel.name)
    [tag] = {f"{t.interpreter}-{t.abi}-linux_{CROSS_MACHINE}" for t in tags}
    out = MUSL_BUILD / "wheelhouse-cross"
    shutil.rmtree(out, ignore_errors=True)
    session.run(
        "python",
        "-m",
        "build",
        "--wheel",
        f"--config-setting={STRICT_BUILD}",
        "--outdir",
        str(out),
        *arm64_root.cross_build_settings(headers, tag, MUSL_CROSS_TOOLCHAIN),
        str(sdist),
        env=_zig_compilers(session, CROSS_MACHINE),
    )
    built = _one(session, f"velmora-*-cp38-abi3-linux_{CROSS_MACHINE}.whl", out)
    return _audit_into_dist(
        session, _name_musl_libc(session, built, CROSS_MACHINE), CROSS_MACHINE, "musllinux"
    )


def _name_musl_libc(session: nox.Session, built: Path, machine: str) -> Path:
    """The wheel again, its module naming the C library as musl distributions do.

    Zig links against a C library it calls plain libc.so; auditwheel knows
    musl by the name libc.musl-<machine>.so.1, and musl's loader takes any
    libc.* name for itself.
    """
    unpacked = built.parent / "unpacked"
    shutil.rmtree(unpacked, ignore_errors=True)
    session.run("wheel", "unpack", "--dest", str(unpacked), str(built))
    [tree] = unpacked.iterdir()
    session.run(
        "patchelf",
        "--replace-needed",
        "libc.so",
        f"libc.musl-{machine}.so.1",
        str(tree / "velmora.abi3.so"),
    )
    built.unlink()
    session.run("wheel", "pack", "--dest-dir", str(built.parent), str(tree))
    shutil.rmtree(unpacked)
    return _one(session, built.name, built.parent)


@nox.session(name="tests-musl", python=False, requires=["wheel"], tags=["tests"])
def tests_musl(session: nox.Session) -> None:
    """The musllinux wheel's test suite, on a CPython linked against musl."""
    if MUSL_REFUSAL:
        session.skip(f"not run: {MUSL_REFUSAL}")
    python = _musl_venv(session, ROOT / ".nox" / "tests-musl")
    session.run(str(python), "-VV", external=True)
    session.run(
        str(python),
        "-m",
        "pip",
        "install",
        "--quiet",
        str(_release_wheel(session, MACHINE, "musllinux")),
        *TEST_REQUIREMENTS,
        external=True,
    )
    # The helper programs and preloaded libraries must use musl too.
    session.run(
        str(python.parent / "pytest"),
        *(session.posargs or ["tests"]),
        env={"VELMORA_TEST_CC": "musl-gcc"},
        external=True,
    )


# --- the tests of the release wheel ---------------------------------------------------


def _tests(session: nox.Session) -> None:
    """Install the release wheel, not the build tree, and run the test suite."""
    session.install(str(_release_wheel(session)), *TEST_REQUIREMENTS)
    _pytest(session)


for _version, _executable in INTERPRETERS.items():
    nox.session(name=f"tests-{_version}", python=_executable, requires=["wheel"], tags=["tests"])(
        _tests
    )


def _memcheck(session: nox.Session) -> None:
    """Every path of the module under valgrind memcheck, from the release wheel."""
    if shutil.which("valgrind") is None:
        session.error("valgrind is not installed (make test installs it)")
    session.install(str(_release_wheel(session)), *TEST_REQUIREMENTS)
    session.run("pytest", *MEMCHECK_TESTS, env=MEMCHECK_ENV)


# The oldest and the newest interpreter: slow, and the module's own code
# does not change between them.
for _version in dict.fromkeys(list(INTERPRETERS)[:1] + list(INTERPRETERS)[-1:]):
    nox.session(
        name=f"memcheck-{_version}",
        python=INTERPRETERS[_version],
        requires=["wheel"],
        tags=["tests"],
    )(_memcheck)

if CROSS_MACHINE:

    @nox.session(name=f"tests-{CROSS_MACHINE}-emulated", requires=["wheel"], tags=["tests"])
    def tests_emulated(session: nox.Session) -> None:
        """The aarch64 wheel's test suite, in an arm64 Debian root's CPython under qemu-user."""
        if CROSS_REFUSAL:
            session.skip(f"not run: {CROSS_REFUSAL}")
        arm64_root.require(session)
        guest = arm64_root.guest(session, arm64_root.root(session), BUILD / CROSS_MACHINE / "venv")
        session.run(
            "python",
            "-m",
            "pip",
            "install",
            "--disable-pip-version-check",
            "--quiet",
            *guest.pip_options(),
            str(_release_wheel(session, CROSS_MACHINE)),
            *guest.requirements(TEST_REQUIREMENTS),
        )
        # -P: the working directory stays off sys.path, as with the console
        # script (whose #! line names the host's interpreter).
        session.run(
            *guest.command("-P", "-m", "pytest", *(session.posargs or ["tests"])),
            env=guest.test_environment(),
            external=True,
        )


# --- the Debian unstable root -----------------------------------------------------


def _root_venv(session: nox.Session, interpreter: str) -> Path:
    """A fresh virtual environment of the root's ``interpreter``, inside the clone."""
    venv = ROOT / ".nox" / session.name.replace(".", "_")
    shutil.rmtree(venv, ignore_errors=True)
    _in_root(session, interpreter, "-m", "venv", str(venv))
    return venv


def _in_root(session: nox.Session, *command: str, env: dict | None = None) -> None:
    settings = dict(env or {})
    settings["VELMORA_ROOT_PASS_ENV"] = " ".join(settings)
    session.run(
        *debian_root.command_in_root(debian_root.root_path(), command), env=settings, external=True
    )


def _root_tests(session: nox.Session, interpreter: str, memcheck: bool = False) -> None:
    session.log(f"in {debian_root.root_path()}: {interpreter}")
    venv = _root_venv(session, interpreter)
    python = str(venv / "bin" / "python")
    _in_root(session, python, "-VV")
    if interpreter.endswith("d"):
        # A debug build is the point of the session; a plain one must not stand in.
        _in_root(session, python, "-c", "import sys; assert hasattr(sys, 'gettotalrefcount')")
    _in_root(
        session,
        python,
        "-m",
        "pip",
        "install",
        "--quiet",
        str(_release_wheel(session)),
        *TEST_REQUIREMENTS,
    )
    if memcheck:
        _in_root(session, str(venv / "bin" / "pytest"), *MEMCHECK_TESTS, env=MEMCHECK_ENV)
    else:
        _in_root(session, str(venv / "bin" / "pytest"), *(session.posargs or ["tests"]))


def _root_sdist(session: nox.Session, interpreter: str, cc: str, cxx: str) -> None:
    _in_root(session, cxx, "--version")
    venv = _root_venv(session, interpreter)
    sdist = _one(session, "velmora-*.tar.gz", DIST)
    _in_root(
        session,
        str(venv / "bin" / "python"),
        "-m",
        "pip",
        "install",
        "--quiet",
        "--no-binary=velmora",
        f"--config-settings={STRICT_BUILD}",
        str(sdist),
        *TEST_REQUIREMENTS,
        env={"CC": cc, "CXX": cxx},
    )
    # Each compiler leaves its name in the module's .comment section (GCC's
    # also comes from the C runtime's start files): proof that this build,
    # not a cached wheel, is what gets tested.
    module = next((venv / "lib").glob("python3.*/site-packages/velmora.abi3.so"))
    comment = " ".join(
        subprocess.run(
            ["readelf", "-p", ".comment", str(module)], capture_output=True, text=True, check=True
        ).stdout.split()
    )
    session.log(comment)
    if ("clang version" in comment) != (cc == "clang"):
        session.error(f"{module} was not built by {cxx}")
    _in_root(session, str(venv / "bin" / "pytest"), *(session.posargs or ["tests"]))


# --- PyPy in the Debian unstable root --------------------------------------------
# PyPy has no stable ABI to share a wheel with: users build the sdist, and
# the module gets PyPy's own file name from the build backend.


def _root_pypy_sdist(session: nox.Session) -> None:
    venv = _root_venv(session, debian_root.PYPY)
    python = str(venv / "bin" / "python")
    _in_root(session, python, "-VV")
    sdist = _one(session, "velmora-*.tar.gz", DIST)
    _in_root(
        session,
        python,
        "-m",
        "pip",
        "install",
        "--quiet",
        "--no-binary=velmora",
        f"--config-settings={STRICT_BUILD}",
        str(sdist),
        *TEST_REQUIREMENTS,
    )
    _in_root(
        session,
        python,
        "-c",
        "import sys, velmora; assert sys.implementation.name == "
        "'pypy', sys.implementation; print(velmora.__file__)",
    )
    _in_root(session, str(venv / "bin" / "pytest"), *(session.posargs or ["tests"]))


# --- registering the root's sessions ----------------------------------------------


def _root_session(name: str, description: str, run) -> None:
    def session_function(session: nox.Session) -> None:
        run(session)

    session_function.__doc__ = description
    nox.session(name=name, python=False, requires=["wheel"], tags=["tests", "sid"])(
        session_function
    )


def _define_root_sessions() -> None:
    reason = debian_root.needs_root_reason()
    failure = None
    found = None
    if reason is None:
        try:
            found = debian_root.prepare()
        except (OSError, subprocess.SubprocessError, debian_root.RootError) as error:
            failure = f"could not build the Debian root: {error}"
    if found is None:

        @nox.session(name="tests-sid", python=False, tags=["tests", "sid"])
        def unavailable(session: nox.Session) -> None:
            """Stands in for the Debian root's sessions where they cannot run."""
            if failure:
                session.error(failure)
            session.skip(f"not run: {reason}")

        return

    versions = found["interpreters"]
    tools = debian_root.describe(found["tools"])
    for version in versions:
        for suffix, kind in (("", "release"), ("d", "debug")):
            interpreter = f"/usr/bin/python{version}{suffix}"
            _root_session(
                f"tests-{version}{suffix}-sid",
                f"The release wheel on CPython {version} ({kind} build), {tools['glibc']}.",
                lambda session, interpreter=interpreter: _root_tests(session, interpreter),
            )
    newest = f"/usr/bin/python{versions[-1]}"
    _root_session(
        f"memcheck-{versions[-1]}-sid",
        f"Every path under valgrind memcheck on CPython {versions[-1]}, {tools['glibc']}.",
        lambda session: _root_tests(session, newest, memcheck=True),
    )
    for name, cc, cxx in (("gcc", "gcc", "g++"), ("clang", "clang", "clang++")):
        _root_session(
            f"sdist-{name}-sid",
            f"The sdist built with {tools[name]}, then the suite on CPython {versions[-1]}.",
            lambda session, cc=cc, cxx=cxx: _root_sdist(session, newest, cc, cxx),
        )
    _root_session(
        "sdist-pypy-sid",
        f"The sdist built on {tools['pypy']}, then the suite there.",
        _root_pypy_sdist,
    )


_define_root_sessions()

if INTERPRETERS:

    @nox.session(python=next(iter(INTERPRETERS.values())), requires=["wheel"])
    def sdist(session: nox.Session) -> None:
        """Build and install from the sdist on the oldest interpreter, then run the suite."""
        session.install(
            f"--config-settings={STRICT_BUILD}",
            str(_one(session, "velmora-*.tar.gz", DIST)),
            *TEST_REQUIREMENTS,
        )
        _pytest(session)

else:

    @nox.session(python=False)
    def tests(session: nox.Session) -> None:
        """Stands in for the test sessions so that finding no interpreter fails loudly."""
        session.error("found no CPython 3.8 or newer on PATH or under pyenv")


# --- sanitizers and linters -----------------------------------------------------
#
# `sanitizers` builds the module from the sdist with AddressSanitizer and
# UBSan and runs the suite against it; `lint` runs clang-tidy, clang-format
# and cppcheck over the C++ and ruff over the Python. Both install their
# tools themselves: Debian's LLVM and cppcheck (LLVM's major version is in
# the package names, cppcheck's is checked), and ruff at the version that
# pyproject.toml pins.

LLVM_VERSION = "19"
CPPCHECK_VERSION = "2.10"
CLANG = f"clang-{LLVM_VERSION}"
CLANGXX = f"clang++-{LLVM_VERSION}"
SANITIZER_PACKAGES = [CLANG, f"libclang-rt-{LLVM_VERSION}-dev", f"llvm-{LLVM_VERSION}"]
LINT_PACKAGES = [CLANG, f"clang-tidy-{LLVM_VERSION}", f"clang-format-{LLVM_VERSION}", "cppcheck"]
LINT_REQUIREMENTS = nox.project.dependency_groups(PYPROJECT, "lint")
SANITIZE = "-fsanitize=address,undefined"
# Every finding ends the process that made it, and frames stay walkable.
SANITIZED_BUILD = f"{SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer -g"
PYTHON_SOURCES = ["tests", "tools", "bench", "noxfile.py", "examples"]
# The --enable classes find faults; cppcheck's style class overlaps clang-tidy.
CPPCHECK = [
    "cppcheck",
    "--enable=warning,performance,portability",
    "--error-exitcode=1",
    "--inline-suppr",
    "--library=posix",
    "--std=c++20",
    "--quiet",
]
# The build as clang-tidy reads it: every target, clang's own flags.
LINT_CONFIGURE = [
    "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
    f"-DCMAKE_C_COMPILER={CLANG}",
    f"-DCMAKE_CXX_COMPILER={CLANGXX}",
    "-DVELMORA_BUILD_AGENT=ON",
    "-DVELMORA_WARNINGS_AS_ERRORS=ON",
]


def _debian_packages(session: nox.Session, packages: list[str]) -> None:
    """Install from Debian whichever of ``packages`` is missing (needs root)."""
    missing = []
    for package in packages:
        status = subprocess.run(
            ["dpkg-query", "--show", "--showformat=${db:Status-Status}", package],
            capture_output=True,
            text=True,
        )
        if status.stdout != "installed":
            missing.append(package)
    if not missing:
        return
    if os.geteuid() != 0:
        session.error(f"missing Debian packages {', '.join(missing)}: run as root to install them")
    # Nothing the sessions run needs the packages' recommends.
    apt_install = str(ROOT / "tools" / "apt-install")
    session.run(apt_install, "--no-install-recommends", *missing, external=True)


def _sanitizer_runtime(session: nox.Session) -> str:
    """The shared AddressSanitizer runtime, which carries UBSan's too."""
    name = f"libclang_rt.asan-{MACHINE}.so"
    found = subprocess.run(
        [CLANG, f"-print-file-name={name}"], capture_output=True, text=True, check=True
    ).stdout.strip()
    if not os.path.isabs(found) or not os.path.exists(found):
        session.error(f"{CLANG} has no {name}")
    return found


def _installed_module(session: nox.Session) -> Path:
    venv = Path(session.virtualenv.location)
    return next((venv / "lib").glob("python3.*/site-packages/velmora.abi3.so"))


if INTERPRETERS:

    @nox.session(python=list(INTERPRETERS.values())[-1], requires=["wheel"], tags=["checks"])
    def sanitizers(session: nox.Session) -> None:
        """The sdist built with AddressSanitizer and UBSan, and the suite against it."""
        _debian_packages(session, SANITIZER_PACKAGES)
        runtime = _sanitizer_runtime(session)
        session.install(*TEST_REQUIREMENTS)
        # Not from pip's cache: a wheel built earlier from the same sdist
        # without the sanitizers would be taken, as the flags are not part
        # of its key.
        session.install(
            "--no-cache-dir",
            "--no-binary=velmora",
            f"--config-settings={STRICT_BUILD}",
            # Unstripped, so that reports name the module's lines.
            "--config-settings=install.strip=false",
            str(_one(session, "velmora-*.tar.gz", DIST)),
            env={
                "CC": CLANG,
                "CXX": CLANGXX,
                "CFLAGS": SANITIZED_BUILD,
                "CXXFLAGS": SANITIZED_BUILD,
                "LDFLAGS": SANITIZE,
            },
        )
        # This build, not a wheel from elsewhere: it calls into both runtimes.
        module = _installed_module(session)
        symbols = subprocess.run(
            ["readelf", "--wide", "--dyn-syms", str(module)],
            capture_output=True,
            text=True,
            check=True,
        ).stdout
        if "__asan_init" not in symbols or "__ubsan_handle_" not in symbols:
            session.error(f"{module} is not the sanitized build")

        # Each report goes to a file of its own, whichever process wrote
        # it (an interpreter, a child before its exec, an agent), so that a
        # report fails the session even where the test around it passed.
        reports = BUILD / "sanitizer-reports"
        shutil.rmtree(reports, ignore_errors=True)
        reports.mkdir(parents=True)
        log = f"log_path={reports}/report"
        env = {
            # The interpreter is not instrumented: the runtime is loaded
            # first into it and into every process the suite starts.
            "LD_PRELOAD": runtime,
            "VELMORA_TEST_SANITIZER_RUNTIME": runtime,
            # Every object in a malloc block of its own, whose bounds the
            # sanitizer knows, rather than inside pymalloc's arenas.
            "PYTHONMALLOC": "malloc",
            # No leak detection: the interpreter keeps much of its memory
            # until exit, so a report would list its blocks, and suppressing
            # its frames would hide ours too, as every call into the module
            # comes through them. The module's own leaks are counted by the
            # reference-leak tests and by memcheck.
            "ASAN_OPTIONS": f"detect_leaks=0:{log}",
            "UBSAN_OPTIONS": f"print_stacktrace=1:{log}",
            "ASAN_SYMBOLIZER_PATH": shutil.which(f"llvm-symbolizer-{LLVM_VERSION}") or "",
        }
        try:
            session.run("pytest", *(session.posargs or ["tests"]), env=env)
        finally:
            written = sorted(reports.iterdir())
            for report in written:
                session.log(f"{report.name}:\n{report.read_text(errors='replace')}")
            if written:
                session.error(f"{len(written)} sanitizer report(s), shown above")

    @nox.session(python=list(INTERPRETERS.values())[-1], tags=["checks"])
    def lint(session: nox.Session) -> None:
        """clang-tidy, clang-format and cppcheck over the C++; ruff over the Python."""
        _debian_packages(session, LINT_PACKAGES)
        session.install(*LINT_REQUIREMENTS)
        session.run("ruff", "check", *PYTHON_SOURCES)
        session.run("ruff", "format", "--check", *PYTHON_SOURCES)

        native = sorted(
            str(path.relative_to(ROOT))
            for path in [*(ROOT / "src").rglob("*"), *(ROOT / "tests" / "helpers").glob("*.c")]
            if path.suffix in (".cpp", ".hpp", ".c")
        )
        session.run(f"clang-format-{LLVM_VERSION}", "--dry-run", "--Werror", *native, external=True)

        version = subprocess.run(["cppcheck", "--version"], capture_output=True, text=True).stdout
        if version.split() != ["Cppcheck", CPPCHECK_VERSION]:
            session.error(f"expected Cppcheck {CPPCHECK_VERSION}, found {version.strip()!r}")
        session.run(*CPPCHECK, f"-j{os.cpu_count()}", "-I", "src", "src", external=True)

        # clang-tidy takes each file's flags from the compilation database
        # that configuring the build writes; nothing is compiled.
        database = BUILD / "lint"
        shutil.rmtree(database, ignore_errors=True)
        python = f"-DPython_EXECUTABLE={Path(session.bin) / 'python'}"
        configure = ["-S", str(ROOT), "-B", str(database), *LINT_CONFIGURE, python]
        session.run("cmake", *configure, silent=True, external=True)
        tidy = f"run-clang-tidy-{LLVM_VERSION}"
        session.run(tidy, "-p", str(database), "-quiet", f"-j{os.cpu_count()}", external=True)
