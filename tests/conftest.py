"""Shared fixtures for the velmora tests.

The tests use the installed ``velmora`` module as a black box and watch it
from outside with two small C programs built once per session:

* the probe agent (``helpers/probe_agent.c``), installed per test as
  ``root/target/release/agent``; it records its argv, environment, cwd, signal
  state and open descriptors, then exits;
* the fake C library (``helpers/fake_libc.c``), preloaded into a fresh
  interpreter to choose the C library version the module sees, to log which
  process-creation calls it makes and to make some of them fail.

Fixtures for reuse:

``helpers``      paths of the built programs (session scope).
``probe``        a ``ProbeLayout``: agent installed, cwd changed to
                 ``root/work``, records collected by ``probe.wait()``.
``no_agent``     cwd changed to a directory with no agent beside it.
``quick_agent``  a directory whose agent is ``true``, for thousands of launches.
``run_python``   run a snippet in a fresh ``sys.executable``; returns a
                 ``PythonRun``.  Snippets get ``SNIPPET_PRELUDE`` first.
``fake_libc``    a ``FakeLibc``: environment for the preload and its log.

Under emulation (see emulation.py) fresh interpreters go through the
emulator and the preloaded library is built for both architectures.
"""

from __future__ import annotations

import ctypes
import json
import os
import shutil
import subprocess
import textwrap
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional, Set

import pytest

from emulation import build_preload, compile_c, python_command, without_emulator_reports
from platforms import HELPER_CC
from process_state import child_pids  # noqa: F401  (the cases import it from here)
from sanitizers import THREAD_SANITIZED, preload

HELPERS_SOURCE = Path(__file__).parent / "helpers"
AGENT_PATH = b"../target/release/agent"

# Generous: a loaded machine can be slow to start processes.  Only a probe
# that never writes its record ever waits this long.
RECORD_TIMEOUT = 60.0
# Under ThreadSanitizer the pool and leak cases alone take more than 120 s.
SUBPROCESS_TIMEOUT = 900.0 if THREAD_SANITIZED else 120.0


def launch_failure(errno_value: int) -> str:
    """The RuntimeError message for an operating-system error number."""
    return f"Failed to start agent: {os.strerror(errno_value)} (os error {errno_value})"


NUL_FAILURE = "Failed to start agent: nul byte found in provided data"
# For a snippet that limits its address space to what it has mapped plus
# some room: the mimalloc of a free-threaded CPython reserves a GiB at
# start-up, which such a limit would leave as room too; with no reserve it
# maps what it hands out. GIL builds do not use it.
MAPPED_AS_USED = {"MIMALLOC_ARENA_RESERVE": "0"}
# The ImportError of any initialization after the first in a process.
ONCE_ONLY = (
    "velmora modules compiled for CPython 3.8 or older may only be initialized "
    "once per interpreter process"
)


# --------------------------------------------------------------------------
# Building the helpers


@dataclass(frozen=True)
class Helpers:
    probe: Path
    fake_libc: Path


@pytest.fixture(scope="session")
def helpers(tmp_path_factory) -> Helpers:
    out = tmp_path_factory.mktemp("helpers")
    # A host program even under emulation: it is what the module executes.
    probe = out / "probe_agent"
    compile_c(HELPER_CC, ["-O2", "-Wall", "-o", str(probe), str(HELPERS_SOURCE / "probe_agent.c")])
    fake_libc = build_preload(HELPERS_SOURCE / "fake_libc.c", out)
    return Helpers(probe=probe, fake_libc=fake_libc)


# --------------------------------------------------------------------------
# Descriptors and children of the current process


def open_fds() -> Dict[int, str]:
    """Every descriptor open in this process, mapped to what it points at."""
    result = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            result[int(name)] = os.readlink(f"/proc/self/fd/{name}")
        except FileNotFoundError:  # the descriptor listdir itself used
            pass
    return result


def inheritable_fds() -> Dict[int, str]:
    """The descriptors an exec from this process keeps open."""
    result = {}
    for fd, target in open_fds().items():
        try:
            if os.get_inheritable(fd):
                result[fd] = target
        except OSError:
            pass
    return result


def c_environ() -> List[bytes]:
    """The C library's current environ array, in order.

    It can differ from os.environ: native code may call setenv itself.
    """
    entries = ctypes.POINTER(ctypes.c_char_p).in_dll(ctypes.CDLL(None), "environ")
    result = []
    index = 0
    while entries[index] is not None:
        result.append(entries[index])
        index += 1
    return result


# --------------------------------------------------------------------------
# The probe agent


@dataclass
class ProbeRecord:
    """What one probe agent saw at start-up (see helpers/probe_agent.c)."""

    pid: int
    ppid: int
    pgid: int
    sid: int
    exe: bytes
    cwd: bytes
    argv: List[bytes]
    environ: List[bytes]
    signals: str  # disposition of signals 1..64: D, I, H or ?
    blocked: Set[int]
    fds: Dict[int, str]
    # Exit status from os.waitpid, or None when the agent was not reaped here
    # (not our child, or left running).
    status: Optional[int] = None

    def disposition(self, signo: int) -> str:
        return self.signals[signo - 1]

    @property
    def env(self) -> Dict[bytes, bytes]:
        return dict(entry.partition(b"=")[::2] for entry in self.environ)

    @classmethod
    def parse(cls, text: str) -> "ProbeRecord":
        scalars: Dict[str, str] = {}
        lists: Dict[str, List[bytes]] = {"arg": [], "env": []}
        fds: Dict[int, str] = {}
        for line in text.splitlines():
            key, _, value = line.partition(" ")
            if key in lists:
                lists[key].append(bytes.fromhex(value))
            elif key == "fd":
                number, _, target = value.partition(" ")
                fds[int(number)] = os.fsdecode(bytes.fromhex(target))
            else:
                scalars[key] = value
        return cls(
            pid=int(scalars["pid"]),
            ppid=int(scalars["ppid"]),
            pgid=int(scalars["pgid"]),
            sid=int(scalars["sid"]),
            exe=bytes.fromhex(scalars["exe"]),
            cwd=bytes.fromhex(scalars["cwd"]),
            argv=lists["arg"],
            environ=lists["env"],
            signals=scalars["signals"],
            blocked={int(s) for s in scalars["blocked"].split()},
            fds=fds,
        )


@dataclass
class ProbeLayout:
    """A directory tree in which ``../target/release/agent`` is the probe.

    ``root/target/release/agent`` is the probe, ``root/work`` is the current
    directory, and ``records`` receives one file per started agent (the probe
    finds it through VELMORA_PROBE_DIR, set in the environment so that agents
    of subprocesses report here too).
    """

    root: Path
    work: Path
    agent: Path
    records: Path
    _seen: Set[str] = field(default_factory=set)

    def wait(self, count: int = 1, reap: bool = True) -> List[ProbeRecord]:
        """Wait for ``count`` new records; reap each agent that is our child.

        Returns the records in the order of their pids.
        """
        deadline = time.monotonic() + RECORD_TIMEOUT
        while True:
            fresh = sorted(p.name for p in self.records.glob("*.rec") if p.name not in self._seen)
            if len(fresh) >= count:
                break
            if time.monotonic() > deadline:
                pytest.fail(f"expected {count} new probe record(s), found {len(fresh)}")
            time.sleep(0.005)
        records = []
        for name in fresh:
            self._seen.add(name)
            record = ProbeRecord.parse((self.records / name).read_text())
            if reap and record.ppid == os.getpid():
                _, record.status = os.waitpid(record.pid, 0)
            records.append(record)
        return sorted(records, key=lambda r: r.pid)

    def new_records(self) -> List[str]:
        """Names of records not yet returned by ``wait`` (does not wait)."""
        return sorted(p.name for p in self.records.glob("*.rec") if p.name not in self._seen)


def _reap_strays() -> None:
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


@pytest.fixture
def probe(tmp_path, monkeypatch, helpers) -> ProbeLayout:
    # Resolved, so paths compare equal to what the agent reads from /proc.
    tmp_path = tmp_path.resolve()
    root = tmp_path / "root"
    release = root / "target" / "release"
    release.mkdir(parents=True)
    agent = release / "agent"
    shutil.copy2(helpers.probe, agent)
    work = root / "work"
    work.mkdir()
    records = tmp_path / "records"
    records.mkdir()
    monkeypatch.setenv("VELMORA_PROBE_DIR", str(records))
    monkeypatch.chdir(work)
    yield ProbeLayout(root=root, work=work, agent=agent, records=records)
    _reap_strays()


@pytest.fixture
def no_agent(tmp_path, monkeypatch) -> Path:
    """A current directory from which ../target/release/agent is missing."""
    work = tmp_path / "empty" / "work"
    work.mkdir(parents=True)
    monkeypatch.chdir(work)
    yield work
    _reap_strays()


@pytest.fixture
def quick_agent(tmp_path) -> Path:
    """A current directory whose agent is ``true``: for thousands of launches."""
    release = tmp_path / "quick" / "target" / "release"
    release.mkdir(parents=True)
    true = shutil.which("true")
    assert true is not None
    (release / "agent").symlink_to(true)
    work = tmp_path / "quick" / "work"
    work.mkdir()
    return work


# --------------------------------------------------------------------------
# Fresh interpreters

# Run before every snippet: the helpers a snippet needs to report back.
SNIPPET_PRELUDE = '''
import json, os, signal, sys
import velmora

def open_fds():
    result = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            result[name] = os.readlink("/proc/self/fd/" + name)
        except FileNotFoundError:
            pass
    return result

def inheritable_fds():
    return {fd: t for fd, t in open_fds().items() if os.get_inheritable(int(fd))}

def children():
    pids = []
    for task in os.listdir("/proc/self/task"):
        with open("/proc/self/task/%s/children" % task) as f:
            pids += [int(p) for p in f.read().split()]
    return sorted(pids)

def outcome(*args, **kwargs):
    """None on success, else [type name, args] of the exception."""
    try:
        velmora.start_pipeline(*args, **kwargs)
    except BaseException as error:
        return [type(error).__name__, list(error.args)]
    return None

def reap_all():
    """Wait for every child; their exit statuses (empty if none or SIGCHLD ignored)."""
    statuses = []
    while True:
        try:
            statuses.append(os.wait()[1])
        except ChildProcessError:
            return statuses

def emit(**values):
    print(json.dumps(values), flush=True)
'''


@dataclass
class PythonRun:
    returncode: int
    stdout: str
    stderr: str

    def json(self):
        """The last line the snippet printed with ``emit``; asserts a clean exit."""
        assert self.returncode == 0, f"snippet failed ({self.returncode}):\n{self.stderr}"
        return json.loads(self.stdout.splitlines()[-1])


@pytest.fixture
def run_python(tmp_path):
    """Run ``code`` (after SNIPPET_PRELUDE) in a fresh interpreter.

    ``env`` entries are added to this process's environment (a value of None
    removes a variable; values may be bytes).  ``cwd`` defaults to an empty
    directory.  ``prelude=False`` runs the code alone, before any import.
    """
    default_cwd = tmp_path / "snippet-cwd"
    default_cwd.mkdir()

    def run(code: str, env=None, cwd=None, prelude: bool = True) -> PythonRun:
        full_env = {os.fsencode(k): os.fsencode(v) for k, v in os.environ.items()}
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(os.fsencode(key), None)
            else:
                full_env[os.fsencode(key)] = os.fsencode(value)
        source = (SNIPPET_PRELUDE if prelude else "") + textwrap.dedent(code)
        done = subprocess.run(
            python_command("-c", source),
            env=full_env,
            cwd=str(cwd or default_cwd),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=SUBPROCESS_TIMEOUT,
        )
        return PythonRun(
            done.returncode,
            done.stdout.decode(errors="replace"),
            without_emulator_reports(done.stderr).decode(errors="replace"),
        )

    return run


@dataclass
class FakeLibc:
    """Environment that preloads the fake C library, and its call log."""

    library: Path
    log: Path

    def env(self, version=None, **modes) -> Dict[str, object]:
        """``version``: text (str or bytes) for gnu_get_libc_version, None for
        the real one.  ``modes``: e.g. vfork_errno=1, fork_errno=11, recv="eintr",
        waitpid="einval" (see helpers/fake_libc.c)."""
        env: Dict[str, object] = {
            "LD_PRELOAD": preload(self.library),
            "VELMORA_TEST_CALL_LOG": str(self.log),
            "VELMORA_TEST_LIBC_VERSION": version,
        }
        for name, value in modes.items():
            env["VELMORA_TEST_" + name.upper()] = str(value)
        return env

    def calls(self) -> List[str]:
        """Every logged call, in order (the agent's own calls included)."""
        if not self.log.exists():
            return []
        return self.log.read_text().splitlines()

    def creations(self) -> List[str]:
        """Logged process-creation calls: 'vfork', 'fork' or 'posix_spawnp ...' lines."""
        return [
            c
            for c in self.calls()
            if c.split()[0] in ("vfork", "fork", "posix_spawnp", "posix_spawn")
        ]

    def clear(self) -> None:
        if self.log.exists():
            self.log.unlink()


@pytest.fixture
def fake_libc(tmp_path, helpers) -> FakeLibc:
    return FakeLibc(library=helpers.fake_libc, log=tmp_path / "calls.log")


@dataclass(frozen=True)
class PauseAtExec:
    """helpers/pause_at_exec.c: holds a child at its exec, after writing its pid to a file,
    until another file exists."""

    library: Path

    def env(self, libc: Dict[str, Optional[str]], pid_file: Path, release: Path) -> Dict[str, str]:
        """The environment of a caller whose C library is ``libc`` (FakeLibc.env) and whose
        children pause at their exec."""
        env = {
            **os.environ,
            **{name: str(value) for name, value in libc.items() if value is not None},
            "VELMORA_TEST_PAUSE_PID_FILE": str(pid_file),
            "VELMORA_TEST_PAUSE_RELEASE": str(release),
        }
        env["LD_PRELOAD"] = f"{env['LD_PRELOAD']} {self.library}"
        return env


@pytest.fixture(scope="session")
def pause_at_exec(tmp_path_factory) -> PauseAtExec:
    source = HELPERS_SOURCE / "pause_at_exec.c"
    return PauseAtExec(build_preload(source, tmp_path_factory.mktemp("pause")))
