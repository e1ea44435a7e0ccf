"""The kinds of environment the suite runs in, each behind one small interface.

An environment is the data of a row of tools/platform_table.py (which
interpreters, which C library, which machine) and what makes and uses it:

``name``                   the platform's identifier (tools/common.py), which
                           the row's sessions, its interpreter's cache entry
                           and its directories are named from
``machine``, ``c_library``, ``release``, ``free_threaded``  the facts its wheel
                           and its limits are decided from
``unavailable()``          why it cannot be had on this machine, or None
``needs(suite)``           what it, and the suite in it, needs of this machine
``entries()``              the cache's entries it is made from, named, not built
``prepare(session, suite)``  build it or take it from the cache; a typed result
``venvs(session, prepared, suite, where)``  a fresh virtual environment of each
                           interpreter the suite runs on, ready to install into
                           and run the suite in

The kinds: this machine's own CPythons (``Host``), a Debian root run with
chroot (``DebianRoot``), a Debian root of another machine run under
qemu-user (``EmulatedRoot``), and a CPython built from Debian's sources,
on this machine or emulated, against musl or an old glibc
(``BuiltPython``). The noxfile asks a row's environment; it never asks
which kind it holds.

Nothing here builds anything, or reaches the network, until a session
calls ``prepare``. The builders' data (a target, its entry's name and key,
its needs) is read when the table is made; what runs them is imported
where a session runs it.
"""

from __future__ import annotations

import glob
import os
import platform
import re
import shlex
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Dict,
    Iterator,
    List,
    Optional,
    Protocol,
    Sequence,
    Tuple,
    TypeVar,
)

import common
from common import abi_floor, identifier, interpreter_tag, named, pip_platform_options
from host_packages import Needs, needs

if TYPE_CHECKING:
    import cache
    import nox
    from built_python import Interpreter, Target

HOST = platform.machine()
REPO = Path(__file__).resolve().parents[1]

# Which of this machine's CPythons a suite runs on.
EACH = "each"
OLDEST = "oldest"
NEWEST = "newest"

# What a suite installs: the row's wheel, or the sdist, built by pip there.
WHEEL = "wheel"
SDIST = "sdist"

# The C and C++ compilers an sdist build may be told to use.
COMPILERS = {"gcc": ("gcc", "g++"), "clang": ("clang", "clang++")}

# What the suite runs on this machine: the C compiler of its helpers, readelf
# for the module's checks, make for `make run`.
SUITE_NEEDS = needs("gcc", "libc6-dev", "binutils", "make")
# What builds the module here, natively.
BUILD_NEEDS = needs("g++")


def suite_needs(suite: Optional["Suite"]) -> Needs:
    """What running ``suite`` on this machine needs, beside its environment."""
    if suite is None:
        return Needs()
    found = SUITE_NEEDS | (needs("valgrind") if suite.memcheck else Needs())
    return found | (BUILD_NEEDS if suite.install == SDIST else Needs())


@dataclass(frozen=True)
class Suite:
    """One session of a row: what it installs, which of the suite it runs, and on which
    interpreters."""

    kind: str  # the session is KIND-PLATFORM
    does: str
    install: str = WHEEL
    memcheck: bool = False
    # Of a row that stands for this machine's CPythons.
    interpreters: Tuple[str, ...] = (EACH,)
    compiler: Optional[str] = None  # a key of COMPILERS, for an sdist build


@dataclass(frozen=True)
class Description:
    """What the contributors' guide says of an environment."""

    c_library: str
    interpreters: str
    runs_in: str


Prepared = TypeVar("Prepared")


def prepared(session: "nox.Session", what: str, prepare: Callable[[], Prepared]) -> Prepared:
    """What a builder in tools/ prepares, or the session's error saying why it could not."""
    try:
        return prepare()
    except (OSError, subprocess.SubprocessError, RuntimeError) as error:
        session.error(f"could not prepare {what}: {error}")
        raise  # session.error raises; this keeps the type checker informed


def ensure(session: "nox.Session", wanted: Needs) -> None:
    """What a session needs of this machine, installed where missing: the one place that
    does it, before the session prepares anything."""
    import host_packages

    prepared(session, "the Debian packages it needs", lambda: host_packages.ensure(wanted))


# --- running pytest --------------------------------------------------------------


def workers(python: Optional[Sequence[str]] = None) -> List[str]:
    """pytest-xdist's options for one worker per core this process may use, up to 4.

    ``python`` is the command that starts the interpreter under test, where
    xdist's own choice (sys.executable) cannot: an emulated process executes
    only programs of the host. Past 4, each worker's own start (the helpers
    it builds, hypothesis and mypy imported) costs what it saves: on 8 cores
    the suite took 23.8 s with 2 workers, 21.6 s with 4 and 22.4 s with 8.
    """
    count = min(len(os.sched_getaffinity(0)), 4)
    if count < 2:
        return []
    if python is None:
        return ["-n", str(count)]
    return ["--dist", "load", "--tx", f"{count}*popen//python={shlex.join(python)}"]


class Venv:
    """A fresh virtual environment of one interpreter, wherever that interpreter runs."""

    # What the suite must be told of where it runs (tests/platforms.py,
    # tests/emulation.py).
    test_env: Dict[str, str] = {}

    def install(self, session: "nox.Session", *requirements: str, env: Optional[dict] = None):
        raise NotImplementedError

    def run(self, session: "nox.Session", program: str, *arguments: str, env=None) -> None:
        """Run ``program`` of the environment ("python", "pytest") with ``arguments``."""
        raise NotImplementedError

    def workers(self) -> List[str]:
        return workers()

    def site_packages(self) -> Path:
        raise NotImplementedError

    def module(self) -> Path:
        """The installed module, as this machine sees it."""
        return next(self.site_packages().glob("velmora.*so"))


def _site_packages(venv: Path) -> Path:
    return next(venv.glob("lib/*/site-packages"))


class HostVenv(Venv):
    """The session's own virtual environment, which nox made."""

    def __init__(self, session: "nox.Session") -> None:
        self.location = Path(session.virtualenv.location)

    def install(self, session, *requirements, env=None):
        session.install(*requirements, env=env)

    def run(self, session, program, *arguments, env=None):
        # The console script, not `python -m pytest`: that would put the
        # working directory on sys.path, and the tests must import the
        # installed module.
        session.run(program, *arguments, env=env)

    def site_packages(self) -> Path:
        return _site_packages(self.location)


class RootVenv(Venv):
    """A virtual environment of a Debian root's interpreter, inside the clone."""

    def __init__(self, session: "nox.Session", root: Path, where: Path, interpreter: str):
        self.root = root
        self.location = where
        shutil.rmtree(where, ignore_errors=True)
        self._in_root(session, interpreter, "-m", "venv", str(where))
        self.run(session, "python", "-VV")

    def _in_root(self, session, *command: str, env: Optional[dict] = None) -> None:
        import debian_root

        settings = dict(env or {})
        settings["VELMORA_ROOT_PASS_ENV"] = " ".join(settings)
        session.run(*debian_root.command_in_root(self.root, command), env=settings, external=True)

    def install(self, session, *requirements, env=None):
        self.run(session, "python", "-m", "pip", "install", "--quiet", *requirements, env=env)

    def run(self, session, program, *arguments, env=None):
        self._in_root(session, str(self.location / "bin" / program), *arguments, env=env)

    def site_packages(self) -> Path:
        return _site_packages(self.location)


def _split(requirements: Sequence[str]) -> Tuple[List[str], List[str]]:
    """(files and options, requirement strings)."""
    given = [r for r in requirements if r.startswith("-") or os.path.exists(r)]
    return given, [r for r in requirements if r not in given]


def host_wheels(session: "nox.Session", interpreter: "Interpreter", *requirements: str) -> Path:
    """``requirements`` for a CPython built here, as wheels downloaded by the host's pip.

    Those interpreters have no ssl module: their pip installs from this folder,
    the session's own, which no other session writes to meanwhile.
    """
    where = REPO / "build" / named("wheels-for", interpreter.name) / session.name
    pip = [sys.executable, "-m", "pip", "download", "--disable-pip-version-check", "--quiet"]
    options = _platform_options(interpreter)
    session.run(*pip, "--dest", str(where), *options, *requirements, external=True)
    return where


def _platform_options(interpreter: "Interpreter") -> List[str]:
    """The host pip's options that choose wheels for ``interpreter``."""
    return pip_platform_options(
        interpreter.machine,
        interpreter.c_library,
        interpreter.c_library_version,
        interpreter.release,
        interpreter.abi,
    )


def built_venv(
    session: "nox.Session",
    interpreter: "Interpreter",
    where: Path,
    *requirements: str,
    env: Optional[dict] = None,
) -> Path:
    """A fresh virtual environment of a CPython built here, with ``requirements``; its python."""
    shutil.rmtree(where, ignore_errors=True)
    session.run(*interpreter.command, "-m", "venv", str(where), env=env, external=True)
    python = str(where / "bin" / "python")
    session.run(python, "-VV", env=env, external=True)
    _install_built(session, interpreter, python, requirements, env)
    return where / "bin" / "python"


def _install_built(session, interpreter, python: str, requirements, env) -> None:
    given, wanted = _split(requirements)
    if not requirements:
        return
    # An sdist is built in an isolated environment, which pip fills from the
    # same folder: the build's own requirements are fetched beside the rest.
    backend = (
        common.pyproject()["build-system"]["requires"]
        if any(g.endswith(".tar.gz") for g in given)
        else []
    )
    fetched = [*wanted, *backend]
    links = ["--find-links", str(host_wheels(session, interpreter, *fetched))] if fetched else []
    install = [python, "-m", "pip", "install", "--disable-pip-version-check", "--quiet"]
    session.run(*install, "--no-index", *links, *given, *wanted, env=env, external=True)


class BuiltVenv(Venv):
    """A virtual environment of a CPython built here, run natively."""

    def __init__(
        self,
        session: "nox.Session",
        interpreter: "Interpreter",
        where: Path,
        env: Optional[dict] = None,
    ):
        self.interpreter = interpreter
        self.location = where
        built_venv(session, interpreter, where, env=env)
        # The helper programs and preloaded libraries must use that C library too.
        self.test_env = {"VELMORA_TEST_CC": interpreter.cc}

    def install(self, session, *requirements, env=None):
        python = str(self.location / "bin" / "python")
        _install_built(session, self.interpreter, python, requirements, env)

    def run(self, session, program, *arguments, env=None):
        program = str(self.location / "bin" / program)
        session.run(program, *arguments, env={**self.test_env, **(env or {})}, external=True)

    def site_packages(self) -> Path:
        return _site_packages(self.location)


class HostFilledVenv(Venv):
    """A virtual environment without pip, of an interpreter that would run pip too slowly
    (tools/guest.py): the host's pip installs into it, choosing wheels for it.

    Another machine's interpreter runs under qemu-user; under ThreadSanitizer
    a venv, the test requirements and the module took minutes where the
    host's pip takes seconds.
    """

    def __init__(self, guest) -> None:
        self.guest = guest
        self.test_env = guest.test_environment()

    def install(self, session, *requirements, env=None):
        given, wanted = _split(requirements)
        pip = [sys.executable, "-m", "pip", "install", "--disable-pip-version-check", "--quiet"]
        options = self.guest.pip_options()
        wanted = self.guest.requirements(wanted)
        session.run(*pip, *options, *given, *wanted, env=env, external=True)

    def run(self, session, program, *arguments, env=None):
        # The host's pip wrote console scripts for the host's interpreter:
        # run the module instead, -P keeping the working directory off
        # sys.path as a console script does.
        module = ["-P", "-m", program] if program != "python" else []
        session.run(
            *self.guest.command(*module, *arguments),
            env={**self.test_env, **(env or {})},
            external=True,
        )

    def workers(self) -> List[str]:
        return workers(self.guest.command())

    def site_packages(self) -> Path:
        return self.guest.site_packages


def host_filled_venv(
    session: "nox.Session", interpreter: "Interpreter", where: Path, env: Optional[dict] = None
) -> HostFilledVenv:
    """A venv the host's pip fills, of a CPython built here (emulated or not)."""
    import guest

    musl = interpreter.c_library_version if interpreter.c_library == "musl" else ""
    made = guest.make(
        list(interpreter.emulator),
        Path(interpreter.python),
        where,
        interpreter.cc,
        musl_version=musl,
        env=env,
    )
    return HostFilledVenv(made)


class Environment(Protocol):
    """What every kind of environment is and does."""

    @property
    def name(self) -> str: ...

    @property
    def machine(self) -> str: ...

    @property
    def c_library(self) -> str: ...

    @property
    def c_library_version(self) -> Optional[str]: ...

    @property
    def implementation(self) -> str:
        """sys.implementation.name of its interpreters."""

    @property
    def release(self) -> Optional[str]:
        """Its interpreter's Python release, "3.13", where it has one."""

    @property
    def free_threaded(self) -> bool:
        """Its interpreters are free-threaded CPythons (no GIL, no stable ABI)."""

    @property
    def nox_python(self) -> Any:
        """The interpreter nox makes the session's environment of, or False for none."""

    def describe(self, host: str) -> Description:
        """What the guide says of it, on a machine that is ``host``."""

    def expand(self, found: Dict[str, str]) -> Sequence["Environment"]:
        """The rows it stands for, given this machine's CPythons ("3.X" to a program)."""

    def unavailable(self) -> Optional[str]: ...

    def needs(self, suite: Optional[Suite] = None) -> Needs:
        """What preparing it, and running ``suite`` in it, needs of this machine."""

    def entries(self) -> List["cache.Entry"]:
        """The entries of the cache it is made from, named without building anything."""

    def prepare(self, session: "nox.Session", suite: Suite) -> Any: ...

    def venvs(
        self, session: "nox.Session", prepared: Any, suite: Suite, where: Path
    ) -> Iterator[Venv]: ...


# --- this machine's CPythons ------------------------------------------------------

_PROBE = (
    "import sys, ensurepip, venv\n"
    "print(sys.implementation.name, sys.version_info[0], sys.version_info[1])\n"
    "print(sys.executable)\n"
)


def _pyenv_root() -> str:
    # Not `pyenv root`: its shell start-up is slow, and the default is where
    # it puts its versions unless PYENV_ROOT says otherwise.
    return os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")


def _candidates() -> List[str]:
    # PATH first: what the user runs as python3.X wins over another copy of
    # the same version. pyenv's shims are on PATH too but only answer for the
    # selected versions, so the others are taken from pyenv's own tree.
    found = [shutil.which(f"python3.{minor}") for minor in range(abi_floor()[1], 40)]
    pattern = os.path.join(_pyenv_root(), "versions", "*", "bin", "python3.*")
    found += sorted(p for p in glob.glob(pattern) if re.search(r"/python3\.\d+$", p))
    return [p for p in found if p]


def _probe(candidate: str) -> Optional[List[str]]:
    try:
        result = subprocess.run(
            [candidate, "-c", _PROBE],
            capture_output=True,
            text=True,
            timeout=60,
            stdin=subprocess.DEVNULL,
        )
    except (OSError, subprocess.SubprocessError):
        return None
    lines = result.stdout.split("\n")
    return lines if result.returncode == 0 and len(lines) >= 2 else None


def host_interpreters() -> Dict[str, str]:
    """Map "3.X" to an interpreter that runs and can make a virtual environment.

    Every CPython from the ABI floor on, oldest first.
    """
    candidates = _candidates()
    # Asked all at once: each answer is a process start, and this runs
    # whenever the noxfile is loaded.
    with ThreadPoolExecutor(max_workers=8) as pool:
        answers = list(pool.map(_probe, candidates))
    interpreters: Dict[str, str] = {}
    for lines in answers:
        if lines is None:
            continue
        name, major, minor = lines[0].split()
        if name != "cpython" or (int(major), int(minor)) < abi_floor():
            continue
        interpreters.setdefault(f"{major}.{minor}", lines[1])
    return dict(sorted(interpreters.items(), key=lambda item: int(item[0].split(".")[1])))


# --- the kinds ------------------------------------------------------------------


@dataclass(frozen=True)
class Host:
    """A CPython of this machine, in nox's own virtual environment.

    The table's row has no version: it stands for every CPython found
    (``expand``), each a platform of its own named by its version, but for
    a release that another row of the table serves.
    """

    version: Optional[str] = None
    executable: Optional[str] = None
    machine: str = HOST
    c_library: str = "glibc"
    c_library_version: Optional[str] = None
    implementation = "cpython"
    free_threaded = False

    @property
    def release(self) -> Optional[str]:
        return self.version

    @property
    def name(self) -> str:
        # The row that stands for them all: cp3X-glibc-x86_64.
        return identifier(interpreter_tag(self.version or "3X"), self.c_library, self.machine)

    def describe(self, host: str) -> Description:
        every = "every CPython {}.{}+ on PATH and under `pyenv root`".format(*abi_floor())
        return Description(
            c_library=f"{self.c_library} of the machine",
            interpreters=f"CPython {self.version} of the machine" if self.version else every,
            runs_in="a virtual environment",
        )

    @property
    def nox_python(self):
        return self.executable

    def expand(self, found: Dict[str, str]) -> List["Host"]:
        return [Host(version, executable, self.machine) for version, executable in found.items()]

    def unavailable(self) -> Optional[str]:
        return None

    def needs(self, suite: Optional[Suite] = None) -> Needs:
        return suite_needs(suite)

    def entries(self) -> List["cache.Entry"]:
        return []

    def prepare(self, session: "nox.Session", suite: Suite) -> None:
        return None

    def venvs(self, session, prepared, suite: Suite, where: Path) -> Iterator[Venv]:
        yield HostVenv(session)


@dataclass(frozen=True)
class DebianRoot:
    """One interpreter of a Debian root of this machine's architecture
    (tools/debian_root.py), run with chroot: a CPython release, its debug build
    (``debug``), or PyPy. One root serves them all."""

    suite: str
    release: str  # "3.14"; for PyPy the Python release it implements
    implementation: str = "cpython"
    debug: bool = False
    machine: str = HOST
    c_library: str = "glibc"
    c_library_version: Optional[str] = None
    free_threaded = False

    @property
    def name(self) -> str:
        tag = interpreter_tag(self.release, implementation=self.implementation)
        return identifier(tag, self.c_library, self.machine, variant="debug" if self.debug else "")

    @property
    def program(self) -> str:
        """The interpreter, as the root has it."""
        if self.implementation == "pypy":
            return "/usr/bin/pypy3"
        return f"/usr/bin/python{self.release}{'d' if self.debug else ''}"

    nox_python = False

    def describe(self, host: str) -> Description:
        if self.implementation == "pypy":
            interpreter = f"PyPy (Python {self.release}) of Debian {self.suite}"
        else:
            interpreter = f"CPython {self.release} of Debian {self.suite}"
        return Description(
            c_library=f"glibc of Debian {self.suite}",
            interpreters=f"the debug build of {interpreter}" if self.debug else interpreter,
            runs_in="a Debian root, with chroot",
        )

    def expand(self, found) -> List["DebianRoot"]:
        return [self]

    def unavailable(self) -> Optional[str]:
        import debian_root

        if self.suite != debian_root.SUITE:
            return f"tools/debian_root.py makes {debian_root.SUITE} roots, not {self.suite}"
        pypy = self.implementation == "pypy"
        held = (debian_root.PYPY_RELEASE,) if pypy else debian_root.CPYTHONS
        if self.release not in held:
            return f"tools/debian_root.py's root holds no {self.describe(HOST).interpreters}"
        return debian_root.unavailable()

    def needs(self, suite: Optional[Suite] = None) -> Needs:
        import debian_root

        # The suite runs inside, with the root's own tools.
        return debian_root.needs()

    def entries(self) -> List["cache.Entry"]:
        import debian_root

        return [debian_root.listed()]

    def prepare(self, session: "nox.Session", suite: Suite):
        import debian_root

        root = prepared(session, f"the Debian {self.suite} root", debian_root.prepare)
        session.log(root.summary())
        return root

    def venvs(self, session, root, suite: Suite, where: Path) -> Iterator[Venv]:
        venv = RootVenv(session, root.path, where / Path(self.program).name, self.program)
        if self.debug:
            # A debug build is the point of the row; a plain one must not stand in.
            check = "import sys; assert hasattr(sys, 'gettotalrefcount')"
            venv.run(session, "python", "-c", check)
        yield venv


@dataclass(frozen=True)
class EmulatedRoot:
    """A Debian root of another machine (tools/emulated_root.py), its CPython under qemu-user."""

    suite: str
    machine: str
    release: str  # its CPython's, as the suite has it
    c_library_version: str  # its glibc
    c_library: str = "glibc"
    implementation = "cpython"
    free_threaded = False

    @property
    def name(self) -> str:
        return identifier(interpreter_tag(self.release), self.c_library, self.machine)

    nox_python = False

    def describe(self, host: str) -> Description:
        import common

        architecture = common.DEBIAN_ARCHITECTURES.get(self.machine, self.machine)
        return Description(
            c_library=f"glibc {self.c_library_version} of Debian {self.suite} for {architecture}",
            interpreters=f"CPython {self.release} of a Debian {self.suite} root for {architecture}",
            runs_in="qemu-user, in an emulated interpreter",
        )

    def expand(self, found) -> List["EmulatedRoot"]:
        return [self]

    def unavailable(self) -> Optional[str]:
        import emulated_root

        if self.machine == HOST:
            return f"this machine is {HOST}: the native sessions test that wheel"
        return emulated_root.unavailable(self.suite, self.machine)

    def needs(self, suite: Optional[Suite] = None) -> Needs:
        import emulated_root

        found = emulated_root.needs()
        if suite is not None:
            # The suite builds its preloaded libraries for the guest too.
            found |= needs(emulated_root.compiler_package(self.machine)) | suite_needs(suite)
        return found

    def entries(self) -> List["cache.Entry"]:
        import emulated_root

        return [emulated_root.listed(self.suite, self.machine)]

    def root(self, session: "nox.Session"):
        import emulated_root

        what = f"the {self.name} root"
        return prepared(session, what, lambda: emulated_root.prepare(self.suite, self.machine))

    def prepare(self, session: "nox.Session", suite: Suite):
        return self.root(session)

    def venvs(self, session, root, suite: Suite, where: Path) -> Iterator[Venv]:
        import guest

        made = guest.make(root.emulator, root.python, where / "venv", root.compiler)
        found = (made.version, made.c_library_version)
        if found != (self.release, self.c_library_version):
            session.error(f"{self.name} runs CPython {found[0]} on glibc {found[1]}, not the row's")
        yield HostFilledVenv(made)

    def python_headers(self, session: "nox.Session", out: Path) -> Path:
        return self.root(session).python_headers(out)


@dataclass(frozen=True)
class BuiltPython:
    """A CPython built from Debian's sources (tools/built_python.py).

    On this machine it runs as it is, in a virtual environment of its own;
    for another machine, under qemu-user.
    """

    target: "Target"
    implementation = "cpython"

    @property
    def name(self) -> str:
        return self.target.name

    @property
    def machine(self) -> str:
        return self.target.machine

    @property
    def c_library(self) -> str:
        return self.target.c_library

    @property
    def c_library_version(self) -> Optional[str]:
        return self.target.c_library_version

    @property
    def release(self) -> str:
        return self.target.version

    @property
    def free_threaded(self) -> bool:
        return self.target.free_threaded

    nox_python = False

    def describe(self, host: str) -> Description:
        target = self.target
        emulated = target.machine != host
        if target.machine_c_library:
            c_library = f"{target.c_library} of the machine"
        elif target.c_library_version:
            c_library = f"{target.c_library} {target.c_library_version}, built from source"
        elif target.loader:
            package, suite = target.loader
            c_library = f"{target.c_library} of Debian {suite}'s `{package}` for {target.machine}"
        else:
            c_library = f"{target.c_library} of Debian's `{target.c_library}-tools`"
        release = f"CPython {target.version}{target.abiflags}"
        if target.moved_from:
            interpreters = f"the {release} of `{target.moved_from.name}`, pointed at this glibc"
        else:
            built = "cross-built" if emulated else "built"
            interpreters = f"{release}, {built} from Debian's sources"
        runs_in = "qemu-user, in an emulated interpreter" if emulated else "a virtual environment"
        return Description(c_library=c_library, interpreters=interpreters, runs_in=runs_in)

    def expand(self, found) -> List["BuiltPython"]:
        return [self]

    def unavailable(self) -> Optional[str]:
        import built_python

        return built_python.unavailable(self.target)

    def needs(self, suite: Optional[Suite] = None) -> Needs:
        import built_python

        return built_python.needs(self.target) | suite_needs(suite)

    def entries(self) -> List["cache.Entry"]:
        import built_python

        return built_python.entries(self.target)

    def interpreter(self, session: "nox.Session") -> "Interpreter":
        import built_python

        what = f"the {self.name} CPython"
        return prepared(session, what, lambda: built_python.prepare(self.target))

    def prepare(self, session: "nox.Session", suite: Suite) -> "Interpreter":
        return self.interpreter(session)

    def venvs(self, session, interpreter: "Interpreter", suite: Suite, where: Path):
        if not interpreter.emulator:
            yield BuiltVenv(session, interpreter, where / "venv")
            return
        yield host_filled_venv(session, interpreter, where / "venv")

    def python_headers(self, session: "nox.Session", out: Path) -> Path:
        return self.interpreter(session).headers
