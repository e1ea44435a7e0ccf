"""Release and test sessions for velmora.

Every platform the wheels are tested on is a row of the table in
tools/platform_table.py, and every test session is made here from a row:
``KIND-PLATFORM``, as in ``tests-cp312-glibc-x86_64`` (a CPython of this
machine), ``tests-cp314-glibc-x86_64`` (Debian unstable's, in a root),
``tests-cp313-glibc2.17-x86_64`` (a CPython built against glibc 2.17) or
``tests-cp311-glibc-aarch64`` (an arm64 root's, under qemu-user); `nox -l`
lists them. A session asks its row's
environment (tools/environments.py) to prepare itself, builds the one wheel
it installs (tools/wheels.py keeps it while the sources stay the same), and
runs the suite there. `wheel` builds every wheel that can be built here
into dist/, with the sdist. Four more sessions check the code itself:
`tools` (the tests of tools/), `sanitizers`, `tsan` and `lint`.

Loading this file builds nothing and reaches no network: a session
prepares what its row needs (a root, an interpreter, a C library) when it
first runs, through the builders in tools/, which cache it. A row that
cannot be had here (no root, or this machine is the emulated one) still
lists its sessions; they skip and say why.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path
from typing import List

import nox

ROOT = Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT / "tools"))
import common  # noqa: E402
import environments  # noqa: E402
import platform_table  # noqa: E402
import wheels  # noqa: E402
from environments import COMPILERS, SDIST, Suite  # noqa: E402
from host_packages import needs  # noqa: E402

DIST = ROOT / "dist"
BUILD = ROOT / "build"
# The memcheck run is its own session: slow, and off in the others.
MEMCHECK_TESTS = ["tests/stress/test_memcheck.py"]
MEMCHECK_ENV = {"VELMORA_MEMCHECK": "1"}

PYPROJECT = nox.project.load_toml(ROOT / "pyproject.toml")
TEST_REQUIREMENTS = nox.project.dependency_groups(PYPROJECT, "test")
# What the tools import beside the standard library, where they need it.
TOOLS_REQUIREMENTS = ["pytest-xdist>=3", "tomli>=1.1; python_version < '3.11'"]

nox.options.default_venv_backend = "venv"
nox.options.reuse_venv = "no"
nox.options.error_on_external_run = True
nox.options.error_on_missing_interpreters = True

INTERPRETERS = environments.host_interpreters()
PLATFORMS = platform_table.platforms(INTERPRETERS)


# --- the tools themselves -----------------------------------------------------

if INTERPRETERS:

    @nox.session(python=list(INTERPRETERS.values())[-1], tags=["checks"])
    def tools(session: nox.Session) -> None:
        """The tests of tools/: the keys, the table, the documents' lists, the needs."""
        session.install("pytest", "nox", *TOOLS_REQUIREMENTS)
        session.run("pytest", *environments.workers(), "tools/tests")


# --- the wheels -----------------------------------------------------------------


def wheel(session: nox.Session) -> None:
    for old in DIST.glob("velmora-*"):
        old.unlink()
    DIST.mkdir(exist_ok=True)
    releases = []
    for built in platform_table.wheels(PLATFORMS):
        reason = built.unavailable()
        if reason:
            session.warn(f"the {built.name} wheel is not built: {reason}")
            continue
        environments.ensure(session, built.needs())
        releases.append(shutil.copy2(wheels.prepare(session, built), DIST))
    sdist = Path(shutil.copy2(wheels.sdist(session), DIST))
    wheels.tools().run(session, "twine", "check", "--strict", *map(str, releases), str(sdist))
    session.log(f"{sdist.name}: {sdist.stat().st_size} bytes")


wheel.__doc__ = (
    "Build the sdist and, from it, every wheel that can be built here; audit them into dist/.\n\n"
    + "\n".join(
        f"{built.name}: {built.route.describe()}" for built in platform_table.wheels(PLATFORMS)
    )
)
nox.session(python=False)(wheel)


# --- running the suite ------------------------------------------------------------


def _install(session: nox.Session, row: platform_table.Platform, suite: Suite) -> List[str]:
    """What ``suite`` installs beside the test requirements."""
    if suite.install == SDIST:
        # Not from pip's cache: a wheel built earlier from the same sdist
        # would be taken, as pip keys its cache by the file alone.
        return [
            "--no-binary=velmora",
            f"--config-settings={wheels.STRICT_BUILD}",
            str(wheels.sdist(session)),
        ]
    return [str(wheels.prepare(session, row.wheel))]


def _check_build(
    session: nox.Session, row: platform_table.Platform, venv: environments.Venv, suite: Suite
) -> None:
    """That what got installed is what the suite asked for, not a wheel from elsewhere."""
    if row.environment.implementation == "pypy":
        # PyPy has no stable ABI: the module gets PyPy's own file name.
        check = (
            "import sys, velmora; assert sys.implementation.name == 'pypy', "
            "sys.implementation; print(velmora.__file__)"
        )
        venv.run(session, "python", "-c", check)
    if suite.compiler:
        # Each compiler leaves its name in the module's .comment section
        # (GCC's also comes from the C runtime's start files).
        module = venv.module()
        comment = " ".join(
            subprocess.run(
                ["readelf", "-p", ".comment", str(module)],
                capture_output=True,
                text=True,
                check=True,
            ).stdout.split()
        )
        session.log(comment)
        if ("clang version" in comment) != (suite.compiler == "clang"):
            session.error(f"{module} was not built by {COMPILERS[suite.compiler][1]}")


def _pytest_arguments(session: nox.Session, suite: Suite, venv: environments.Venv) -> List[str]:
    if suite.memcheck:
        return [*venv.workers(), *MEMCHECK_TESTS]
    # Arguments after `--` replace the default selection (the whole suite);
    # `-- -n 0 ...` runs it in one process.
    return [*venv.workers(), *(session.posargs or ["tests"])]


def _suite_session(row: platform_table.Platform, suite: Suite) -> None:
    environment = row.environment

    def run(session: nox.Session) -> None:
        reason = row.unavailable(suite)
        if reason:
            session.skip(f"not run: {reason}")
        environments.ensure(session, row.needs(suite))
        prepared = environment.prepare(session, suite)
        install = _install(session, row, suite)
        compilers = {}
        if suite.compiler:
            cc, cxx = COMPILERS[suite.compiler]
            compilers = {"CC": cc, "CXX": cxx}
        where = ROOT / ".nox" / row.session_name(suite)
        for venv in environment.venvs(session, prepared, suite, where):
            requirements = [*TEST_REQUIREMENTS, *row.caps]
            venv.install(session, *install, *requirements, env=compilers or None)
            _check_build(session, row, venv, suite)
            env = MEMCHECK_ENV if suite.memcheck else None
            # pytest fails (exit 5) when it collects nothing, and nox fails with it.
            venv.run(session, "pytest", *_pytest_arguments(session, suite, venv), env=env)

    about = environment.describe(environments.HOST)
    does = suite.does[0].upper() + suite.does[1:]
    run.__doc__ = f"{does}: {about.interpreters}; {about.c_library}."
    # Under tools/sessions.py the emulated start first where no time is known.
    emulated = ["emulated"] if environment.machine != platform_table.HOST else []
    nox.session(
        name=row.session_name(suite),
        python=environment.nox_python,
        tags=["tests", row.name, *emulated],
    )(run)


for _row in PLATFORMS:
    for _suite in _row.sessions:
        _suite_session(_row, _suite)

if not INTERPRETERS:

    @nox.session(python=False)
    def tests(session: nox.Session) -> None:
        """Stands in for the test sessions so that finding no interpreter fails loudly."""
        floor = "{}.{}".format(*common.abi_floor())
        session.error(f"found no CPython {floor} or newer on PATH or under pyenv")


# --- sanitizers and linters -----------------------------------------------------
#
# `sanitizers` builds the module from the sdist with AddressSanitizer and
# UBSan and runs the suite against it; `tsan` builds it with ThreadSanitizer
# into a free-threaded CPython built with it too, and runs the cases of
# calls from many threads; `lint` runs clang-tidy, clang-format
# and cppcheck over the C++ and ruff over the Python, and compiles the module
# against the headers of the CPythons that no interpreter here has
# (tools/python_headers.py). They install their tools themselves: Debian's
# LLVM, GCC and cppcheck (LLVM's major version is in the package names,
# cppcheck's is checked), and ruff at the version that pyproject.toml pins;
# the headers come from Debian's archive and are cached.

LLVM_VERSION = "19"
CPPCHECK_VERSION = "2.10"
CLANG = f"clang-{LLVM_VERSION}"
CLANGXX = f"clang++-{LLVM_VERSION}"
SANITIZER_NEEDS = environments.SUITE_NEEDS | needs(
    CLANG, f"libclang-rt-{LLVM_VERSION}-dev", f"llvm-{LLVM_VERSION}"
)
GXX = "g++"
LINT_NEEDS = needs(
    CLANG,
    GXX,
    f"clang-tidy-{LLVM_VERSION}",
    f"clang-format-{LLVM_VERSION}",
    "cppcheck",
    "cmake",
    # Debian's archive, for the newer headers.
    "debian-archive-keyring",
)
LINT_REQUIREMENTS = nox.project.dependency_groups(PYPROJECT, "lint")
SANITIZE = "-fsanitize=address,undefined"
# Every finding ends the process that made it, and frames stay walkable.
SANITIZED_BUILD = f"{SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer -g"
# `tsan`: the cases of threads, of signals and of the call pool, those of
# calls without the GIL, and initializations on many threads at once.
TSAN = "-fsanitize=thread"
TSAN_BUILD = f"{TSAN} -g"
TSAN_CASES = [
    "tests/stress/test_thread_load.py",
    "tests/stress/test_signal_storm.py",
    "tests/stress/test_any_call.py",
    "tests/stress/test_reference_leaks.py",
    "tests/stress/test_free_threading.py",
    "tests/test_module.py::test_initializations_on_many_threads_at_once_give_one_module",
]
TSAN_SUPPRESSIONS = ROOT / "tests" / "thread-sanitizer.supp"
TSAN_SUITE = Suite("tsan", "the cases of calls from many threads, under ThreadSanitizer")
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


def _dynamic_symbols(module: Path) -> str:
    """readelf's table of what ``module`` imports and exports."""
    command = ["readelf", "--wide", "--dyn-syms", str(module)]
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def _fail_on_reports(session: nox.Session, reports: Path, kind: str) -> None:
    """Show every report a sanitizer wrote into ``reports``, from any process; any fails
    the session."""
    written = sorted(reports.iterdir())
    for report in written:
        session.log(f"{report.name}:\n{report.read_text(errors='replace')}")
    if written:
        session.error(f"{len(written)} {kind} report(s), shown above")


def _sanitizer_runtime(session: nox.Session) -> str:
    """The shared AddressSanitizer runtime, which carries UBSan's too."""
    name = f"libclang_rt.asan-{environments.HOST}.so"
    found = subprocess.run(
        [CLANG, f"-print-file-name={name}"], capture_output=True, text=True, check=True
    ).stdout.strip()
    if not os.path.isabs(found) or not os.path.exists(found):
        session.error(f"{CLANG} has no {name}")
    return found


def _compile_against_newer_headers(session: nox.Session, database: Path) -> None:
    """Each module source as both builds, with GCC and clang, against Debian's newer headers."""
    import python_headers

    try:
        failed = python_headers.check(database, [GXX, CLANGXX])
    except python_headers.Unreachable as error:
        session.skip(
            "the rest of lint passed; the module was not compiled against "
            f"Debian unstable's CPython headers: {error}"
        )
    for job, output in failed:
        session.log(f"{job.what}:\n{' '.join(job.command)}\n{output}")
    if failed:
        session.error(f"{len(failed)} compile(s) against Debian's newer headers failed")


if INTERPRETERS:

    @nox.session(python=list(INTERPRETERS.values())[-1], tags=["checks"])
    def sanitizers(session: nox.Session) -> None:
        """The sdist built with AddressSanitizer and UBSan, and the suite against it."""
        environments.ensure(session, SANITIZER_NEEDS)
        runtime = _sanitizer_runtime(session)
        session.install(*TEST_REQUIREMENTS)
        # Not from pip's cache: a wheel built earlier from the same sdist
        # without the sanitizers would be taken, as the flags are not part
        # of its key.
        session.install(
            "--no-cache-dir",
            "--no-binary=velmora",
            f"--config-settings={wheels.STRICT_BUILD}",
            # Unstripped, so that reports name the module's lines.
            "--config-settings=install.strip=false",
            str(wheels.sdist(session)),
            env={
                "CC": CLANG,
                "CXX": CLANGXX,
                "CFLAGS": SANITIZED_BUILD,
                "CXXFLAGS": SANITIZED_BUILD,
                "LDFLAGS": SANITIZE,
            },
        )
        # This build, not a wheel from elsewhere: it calls into both runtimes.
        module = environments.HostVenv(session).module()
        symbols = _dynamic_symbols(module)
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
            session.run("pytest", *environments.workers(), *(session.posargs or ["tests"]), env=env)
        finally:
            _fail_on_reports(session, reports, "sanitizer")

    @nox.session(python=False, tags=["checks"])
    def tsan(session: nox.Session) -> None:
        """The cases of calls from many threads under ThreadSanitizer: a free-threaded CPython
        built with it, and the sdist built with it."""
        environment = platform_table.thread_sanitizer()
        reason = environment.unavailable()
        if reason:
            session.skip(f"not run: {reason}")
        environments.ensure(session, environment.needs(TSAN_SUITE) | environments.BUILD_NEEDS)
        interpreter = environment.interpreter(session)
        # CPython's own races are known and listed in its source; the
        # project's file holds the one report of CPython's that a case
        # reaches and an import never does, with its reason.
        suppressions = BUILD / "tsan-suppressions.txt"
        suppressions.parent.mkdir(parents=True, exist_ok=True)
        cpython = Path(interpreter.path, "tsan", "suppressions_free_threading.txt")
        suppressions.write_text(cpython.read_text() + TSAN_SUPPRESSIONS.read_text())
        quiet = {"TSAN_OPTIONS": f"suppressions={suppressions}"}
        # Nothing but the suite runs under ThreadSanitizer: the host's pip and
        # build tools fill the venv, as for an emulated interpreter.
        venv = environments.host_filled_venv(
            session, interpreter, ROOT / ".nox" / "tsan" / "venv", quiet
        )
        venv.install(
            session, *TEST_REQUIREMENTS, *platform_table.FREE_THREADED_CAPS[interpreter.release]
        )
        flags = (("CFLAGS", TSAN_BUILD), ("CXXFLAGS", TSAN_BUILD), ("LDFLAGS", TSAN))
        route = wheels.Instrumented(environment, flags, env=tuple(quiet.items()))
        out = BUILD / "tsan-wheel"
        built = route.build(
            session,
            wheels.tools(),
            wheels.sdist(session),
            out / "built",
            wheels.wheel_for(environment, route),
        )
        venv.install(session, str(built))
        module = venv.module()
        symbols = _dynamic_symbols(module)
        if "__tsan_" not in symbols:
            session.error(f"{module} is not the ThreadSanitizer build")

        # A report fails the session whichever process wrote it, as in
        # `sanitizers`.
        reports = BUILD / "tsan-reports"
        shutil.rmtree(reports, ignore_errors=True)
        reports.mkdir(parents=True)
        env = {
            "TSAN_OPTIONS": f"suppressions={suppressions}:log_path={reports}/report",
            "VELMORA_TEST_THREAD_SANITIZER": "1",
        }
        try:
            arguments = [*venv.workers(), *(session.posargs or TSAN_CASES)]
            venv.run(session, "pytest", *arguments, env=env)
        finally:
            _fail_on_reports(session, reports, "ThreadSanitizer")

    @nox.session(python=list(INTERPRETERS.values())[-1], tags=["checks"])
    def lint(session: nox.Session) -> None:
        """clang-tidy, clang-format, cppcheck and newer CPythons' headers; ruff."""
        environments.ensure(session, LINT_NEEDS)
        session.install(*LINT_REQUIREMENTS)
        session.run("ruff", "check", *PYTHON_SOURCES)
        session.run("ruff", "format", "--check", *PYTHON_SOURCES)

        native = sorted(
            str(path.relative_to(ROOT))
            for path in [*(ROOT / "src").rglob("*"), *(ROOT / "tests" / "helpers").glob("*")]
            if path.suffix in (".cpp", ".hpp", ".c", ".h")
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

        # Last, as it may skip: the interpreters that only the sdist serves,
        # free-threaded ones among them, through their headers alone.
        _compile_against_newer_headers(session, database / "compile_commands.json")
