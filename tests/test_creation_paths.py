"""Both ways of creating the agent, driven for real in fresh interpreters.

The preloaded fake C library (helpers/fake_libc.c) decides which version the
module reads from gnu_get_libc_version, logs the process-creation calls the
module makes and, where a case asks for it, makes one of them fail.
"""

from __future__ import annotations

import errno
import mmap
import os
import platform
import random
import re
import shutil
import signal
import stat
import struct
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

from conftest import AGENT_PATH, HELPERS_SOURCE as HELPERS, NUL_FAILURE, launch_failure
from emulation import (
    EMULATED,
    REALTIME_SIGNAL_NUMBERS,
    SECCOMP_REFUSAL,
    SHARED_MEMORY_CHILD,
    build_preload,
    needs_spawn_exec_report,
    python_command,
)
from platforms import (
    C_LIBRARY,
    CREATION_PATHS,
    FIRST_SPAWN_VERSION,
    FORK_PATH,
    LAST_FORK_VERSION,
    NO_VERSION_TO_READ,
    PATH_MARKS,
    PATH_VERSIONS,
    READS_THE_VERSION,
    SPAWN_PATH,
    needs_fork_path,
    needs_spawn_path,
)
from sanitizers import preload

# The version text that takes each path here (None: the real one), by name.
PATHS = PATH_VERSIONS
FORK = PATHS[FORK_PATH]
# Each path's name as the parameter of a case.
EACH_PATH = [pytest.param(name, marks=PATH_MARKS[name]) for name in CREATION_PATHS]
# For cases whose agent cannot be executed: on the posix_spawnp path that
# shows only where posix_spawnp reports a failed exec.
FAILING_PATHS = [
    pytest.param(FORK_PATH, marks=needs_fork_path),
    pytest.param(SPAWN_PATH, marks=(needs_spawn_path, needs_spawn_exec_report)),
]

SPAWN_CALL = "posix_spawnp file=../target/release/agent flags=4 sigdefault=13 actions=0 environ=1"
VFORK_CALL = "vfork"
# The first creation call each path makes, by the names the VERSIONS table uses.
FIRST_CALL = {"fork": "vfork", "posix_spawnp": "posix_spawnp"}

# Version text -> creation path the module must take.
VERSIONS = [
    ("2.27", "fork"),
    ("2.26", "fork"),
    ("2.25", "fork"),
    ("2.24", "fork"),
    ("2.23", "fork"),
    ("2.17", "fork"),
    ("2.9", "fork"),
    ("1.99", "fork"),
    ("0.0", "fork"),
    ("2", "fork"),
    ("2.x", "fork"),
    ("3.x", "fork"),
    ("3.-1", "fork"),
    ("2.-28", "fork"),
    ("-2.28", "fork"),
    ("++2.28", "fork"),
    ("2.+-28", "fork"),
    ("", "fork"),
    (".", "fork"),
    ("2.", "fork"),
    (".28", "fork"),
    ("2..28", "fork"),
    ("2,28", "fork"),
    (" 2.28", "fork"),
    ("2.28 ", "fork"),
    ("2.28abc", "fork"),
    ("0x2.0x28", "fork"),
    ("\u0662.\u0662\u0668", "fork"),  # Arabic-Indic digits are not decimal digits here
    ("2.18446744073709551616", "fork"),  # minor overflows 64 bits
    ("18446744073709551616.0", "fork"),  # major overflows 64 bits
    (b"2.28.\xff", "fork"),  # not UTF-8, although its first fields are fine
    (b"\xc3.28", "fork"),
    ("2.28", "posix_spawnp"),
    ("2.29", "posix_spawnp"),
    ("2.36", "posix_spawnp"),
    ("2.39", "posix_spawnp"),
    ("3.0", "posix_spawnp"),
    ("10.0", "posix_spawnp"),
    ("+2.+28", "posix_spawnp"),
    ("2.028", "posix_spawnp"),
    ("02.28", "posix_spawnp"),
    ("2.28.1", "posix_spawnp"),
    ("2.28.x", "posix_spawnp"),
    ("2.28..", "posix_spawnp"),
    ("2.28.\u00e9", "posix_spawnp"),
    ("2.18446744073709551615", "posix_spawnp"),
    ("18446744073709551615.0", "posix_spawnp"),
]


reads_the_version = READS_THE_VERSION.mark
# A faked version that leads to posix_spawnp runs the real C library's.
SPAWN_MARKS = (needs_spawn_path, needs_spawn_exec_report)


def version_params(versions):
    return [
        pytest.param(v, p, id=f"{v!r}->{p}", marks=SPAWN_MARKS if p == "posix_spawnp" else ())
        for v, p in versions
    ]


def assert_path_taken(run_python, fake_libc, no_agent, version, path):
    # No agent to start: both paths end in the same ENOENT failure, and the
    # log tells them apart.
    result = run_python('emit(call=outcome("x"))', env=fake_libc.env(version), cwd=no_agent)
    assert result.json() == {"call": ["RuntimeError", [launch_failure(2)]]}
    assert [c.split()[0] for c in fake_libc.creations()] == [FIRST_CALL[path]]


@reads_the_version
@pytest.mark.parametrize("version, path", version_params(VERSIONS))
def test_version_selects_the_creation_path(run_python, fake_libc, no_agent, version, path):
    assert_path_taken(run_python, fake_libc, no_agent, version, path)


README = Path(__file__).resolve().parents[1] / "README.md"
# A row of the README's table of which glibc takes which path: "| glibc 2.17
# to 2.23 | ... |" or "| glibc 2.28 and later | ... |", then how the child
# is made, which names posix_spawnp where the C library's is taken.
GLIBC_ROW = re.compile(
    r"^ *\| glibc (\d+)\.(\d+) (?:to (\d+)\.(\d+)|and later) \| ([^|]+) \|", re.M
)


def readme_glibc_rows():
    """(first, last or None, path) for each glibc row of the README's table, in order."""
    rows = []
    for match in GLIBC_ROW.finditer(README.read_text(encoding="utf-8")):
        first = (int(match[1]), int(match[2]))
        last = (int(match[3]), int(match[4])) if match[3] else None
        rows.append((first, last, "posix_spawnp" if "posix_spawnp" in match[5] else "fork"))
    return rows


def readme_versions():
    """Each glibc row's first and last version (a later one for the open-ended
    row), with the path the README says it takes."""
    versions = []
    for first, last, path in readme_glibc_rows():
        for major, minor in (first, last or (first[0] + 1, 0)):
            versions.append((f"{major}.{minor}", path))
    return versions


def test_readme_table_of_glibc_paths_is_whole():
    # From the oldest glibc the wheels serve to the open end, with no gap.
    rows = readme_glibc_rows()
    assert rows and rows[0][0] == (2, 17) and rows[-1][1] is None, rows
    for (_, last, _), (first, _, _) in zip(rows, rows[1:]):
        assert last is not None and first == (last[0], last[1] + 1), rows


# The README's table, checked against what the module does under each
# row's versions.
@reads_the_version
@pytest.mark.parametrize("version, path", version_params(readme_versions()))
def test_readme_table_of_glibc_paths(run_python, fake_libc, no_agent, version, path):
    assert_path_taken(run_python, fake_libc, no_agent, version, path)


@reads_the_version
@needs_spawn_path
@needs_spawn_exec_report
def test_version_is_read_at_every_call(run_python, fake_libc, no_agent):
    versions = [LAST_FORK_VERSION, FIRST_SPAWN_VERSION, LAST_FORK_VERSION, "3.1"]
    result = run_python(
        f"""
        calls = []
        for version in {versions!r}:
            os.environ["VELMORA_TEST_LIBC_VERSION"] = version
            calls.append(outcome("x"))
        emit(calls=calls)
        """,
        env=fake_libc.env(LAST_FORK_VERSION),
        cwd=no_agent,
    )
    assert result.json() == {"calls": [["RuntimeError", [launch_failure(2)]]] * 4}
    assert [c.split()[0] for c in fake_libc.creations()] == [
        "vfork",
        "posix_spawnp",
        "vfork",
        "posix_spawnp",
    ]
    assert fake_libc.calls().count("gnu_get_libc_version") == 4


@NO_VERSION_TO_READ.mark
@needs_spawn_exec_report
def test_without_glibc_every_call_takes_posix_spawnp(run_python, fake_libc, no_agent):
    # Any other C library has no version to ask: whatever a fake one says,
    # nothing asks it.
    result = run_python(
        'emit(calls=[outcome("x"), outcome("y")])',
        env=fake_libc.env(LAST_FORK_VERSION),
        cwd=no_agent,
    )
    assert result.json() == {"calls": [["RuntimeError", [launch_failure(2)]]] * 2}, C_LIBRARY
    assert fake_libc.creations() == [SPAWN_CALL] * 2
    assert "gnu_get_libc_version" not in fake_libc.calls()


# A snippet that makes the given calls and reports what the process looked
# like around them.  One descriptor is deliberately left inheritable.
LAUNCH = """
setup = {setup!r}
exec(setup)
read_end, write_end = os.pipe()
os.set_inheritable(read_end, True)
fds_before = open_fds()
inheritable = inheritable_fds()
calls = [outcome(url) for url in {urls}]
fds_after = open_fds()
left = children()
emit(
    calls=calls,
    fds_unchanged=fds_before == fds_after,
    inheritable=inheritable,
    children=left,
    statuses=reap_all(),
    pid=os.getpid(),
    pgid=os.getpgrp(),
)
"""


def launch(run_python, fake_libc, cwd, path, urls, setup="", **modes):
    """Run LAUNCH on the creation path named ``path``; ``urls`` is a list, or
    the source of an expression for one."""
    source = urls if isinstance(urls, str) else repr(list(urls))
    return run_python(
        LAUNCH.format(urls=source, setup=setup),
        env=fake_libc.env(PATHS[path], **modes),
        cwd=cwd,
    )


@pytest.mark.parametrize("path", EACH_PATH)
def test_agent_start_on_each_path(run_python, fake_libc, probe, path):
    urls = ["localhost:9092", "", "a b 'c' \"d\" $e;f", "-x", "brøker☃"]
    # Caught signals, from the first to the last, must reach the agent at
    # their default: their handlers belong to the caller.
    caught = [signal.SIGHUP, signal.SIGRTMAX]
    setup = (
        "os.environ['VELMORA_CHECK'] = 'set before the call'\n"
        "signal.signal(signal.SIGUSR2, signal.SIG_IGN)\n"
        "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])\n"
        f"for signo in {[int(s) for s in caught]}: signal.signal(signo, lambda *_: None)\n"
    )
    result = launch(run_python, fake_libc, probe.work, path, urls, setup).json()
    records = probe.wait(len(urls))

    assert result["calls"] == [None] * len(urls)
    assert result["fds_unchanged"]
    assert result["statuses"] == [0] * len(urls)
    assert sorted(r.argv for r in records) == sorted(
        [AGENT_PATH, b"--kafka-url", url.encode()] for url in urls
    )
    for record in records:
        assert record.ppid == result["pid"]
        assert record.pgid == result["pgid"]
        assert record.exe == os.fsencode(probe.agent)
        assert record.cwd == os.fsencode(probe.work)
        assert record.env[b"VELMORA_CHECK"] == b"set before the call"
        assert record.fds == {int(fd): target for fd, target in result["inheritable"].items()}
        assert record.disposition(signal.SIGPIPE) == "D"
        assert record.disposition(signal.SIGUSR2) == "I"
        assert [record.disposition(signo) for signo in caught] == ["D"] * len(caught)
        assert record.blocked == {signal.SIGUSR1}

    expected = [VFORK_CALL] if path == FORK_PATH else [SPAWN_CALL]
    assert fake_libc.creations() == expected * len(urls)
    if path == FORK_PATH:
        # Nothing to reap; and a child that shared our memory left its
        # outcome there, so that the channel is read only where vfork became
        # a copy.
        assert "waitpid" not in fake_libc.calls()
        assert fake_libc.calls().count("recv") == (len(urls) if EMULATED else 0)


def _remove(layout):
    layout.agent.unlink()


def _not_executable(layout):
    layout.agent.chmod(stat.S_IRUSR | stat.S_IWUSR)


def _release_is_a_file(layout):
    shutil.rmtree(layout.agent.parent)
    layout.agent.parent.write_bytes(b"")


def _link_loop(layout):
    layout.agent.unlink()
    layout.agent.symlink_to(layout.agent)


# Files the kernel refuses with ENOEXEC.  A launcher that then hands the
# file to /bin/sh, as execvp does, reports a start: the shell runs a text
# as commands (the script leaves SHELL_MARKER behind) and complains about
# the rest on standard error.
SHELL_MARKER = "ran-as-shell-script"


# An ELF machine number this machine's kernel has no loader for: AArch64
# (183) anywhere but on AArch64, where it is x86-64 (62).
FOREIGN_MACHINE = 62 if platform.machine() in ("aarch64", "arm64") else 183


def _foreign_elf_header() -> bytes:
    ident = b"\x7fELF" + bytes([2, 1, 1, 0]) + bytes(8)
    return ident + struct.pack(
        "<HHIQQQIHHHHHH", 2, FOREIGN_MACHINE, 1, 0x400000, 64, 0, 0, 64, 56, 0, 64, 0, 0
    )


def _random_bytes() -> bytes:
    generator = random.Random(9)
    return bytes(generator.randrange(256) for _ in range(200))


def _agent_contents(contents):
    def breakage(layout):
        data = contents(layout) if callable(contents) else contents
        layout.agent.write_bytes(data)
        layout.agent.chmod(0o755)

    return breakage


def _foreign_elf_is_handled() -> bool:
    """Whether binfmt_misc runs programs for that machine here (e.g. through qemu)."""
    # e_type ET_EXEC then e_machine, little-endian, as binfmt_misc shows magic.
    magic = struct.pack("<HH", 2, FOREIGN_MACHINE).hex()
    handlers = Path("/proc/sys/fs/binfmt_misc")
    try:
        entries = [p for p in handlers.iterdir() if p.name not in ("register", "status")]
        return any("enabled" in text and magic in text for text in (p.read_text() for p in entries))
    except OSError:
        return False


FAILURES = [
    pytest.param(_remove, "['x']", 2, id="missing"),
    pytest.param(_not_executable, "['x']", 13, id="not executable"),
    pytest.param(_release_is_a_file, "['x']", 20, id="parent is a file"),
    pytest.param(_link_loop, "['x']", 40, id="symlink loop"),
    # Longer than the kernel takes for one argument.
    pytest.param(None, "['u' * 200_000]", 7, id="argument too long"),
    pytest.param(
        _agent_contents(lambda layout: f"echo ran > {layout.root / SHELL_MARKER}\n".encode()),
        "['x']",
        8,
        id="script without #!",
    ),
    # The kernel reports the missing interpreter as it reports a missing agent.
    pytest.param(
        _agent_contents(b"#!/nonexistent/interpreter\necho ran\n"),
        "['x']",
        2,
        id="#! names a missing program",
    ),
    pytest.param(_agent_contents(b""), "['x']", 8, id="empty file"),
    pytest.param(_agent_contents(_random_bytes()), "['x']", 8, id="random bytes"),
    pytest.param(
        _agent_contents(_foreign_elf_header()),
        "['x']",
        8,
        id="ELF for another machine",
        marks=pytest.mark.skipif(
            _foreign_elf_is_handled(), reason="binfmt_misc runs that machine's programs here"
        ),
    ),
]


@pytest.mark.parametrize("path", FAILING_PATHS)
@pytest.mark.parametrize("breakage, urls, errno_value", FAILURES)
def test_exec_failure_on_each_path(run_python, fake_libc, probe, path, breakage, urls, errno_value):
    if breakage:
        breakage(probe)
    run = launch(run_python, fake_libc, probe.work, path, urls)
    result = run.json()
    assert result["calls"] == [["RuntimeError", [launch_failure(errno_value)]]]
    assert result["fds_unchanged"]
    assert result["children"] == []
    assert probe.new_records() == []
    # Nothing ran in the agent's place: no shell read the file.
    assert run.stderr == ""
    assert not (probe.root / SHELL_MARKER).exists()
    if path == FORK_PATH:
        assert fake_libc.creations() == [VFORK_CALL]
        assert fake_libc.calls().count("waitpid") == 1
    else:
        assert fake_libc.creations() == [SPAWN_CALL]


@pytest.mark.parametrize("path", EACH_PATH)
def test_nul_byte_stops_before_any_system_call(run_python, fake_libc, probe, path):
    result = launch(run_python, fake_libc, probe.work, path, ["a\0b", "\0"]).json()
    assert result["calls"] == [["RuntimeError", [NUL_FAILURE]]] * 2
    assert result["fds_unchanged"]
    assert result["children"] == []
    # Not even the version is read.
    assert fake_libc.calls() == []


IGNORE_SIGCHLD = "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"


@pytest.mark.parametrize("path", FAILING_PATHS)
def test_failure_with_sigchld_ignored_is_reported(run_python, fake_libc, probe, path):
    # With SIGCHLD ignored the kernel reaps the failed child itself; that
    # must not bring the interpreter down.
    probe.agent.unlink()
    result = launch(run_python, fake_libc, probe.work, path, ["x", "y"], IGNORE_SIGCHLD)
    assert result.json()["calls"] == [["RuntimeError", [launch_failure(2)]]] * 2
    assert result.json()["fds_unchanged"]


@pytest.mark.parametrize("path", EACH_PATH)
def test_success_with_sigchld_ignored(run_python, fake_libc, probe, path):
    result = launch(run_python, fake_libc, probe.work, path, ["x"], IGNORE_SIGCHLD).json()
    [record] = probe.wait()
    assert result["calls"] == [None]
    assert record.argv == [AGENT_PATH, b"--kafka-url", b"x"]
    assert record.disposition(signal.SIGCHLD) == "I"


@needs_fork_path
def test_agent_exit_status_does_not_matter_on_fork_path(run_python, fake_libc, probe):
    result = launch(
        run_python,
        fake_libc,
        probe.work,
        FORK_PATH,
        ["x", "y"],
        "os.environ['VELMORA_PROBE_EXIT'] = '3'\n",
    ).json()
    probe.wait(2)
    assert result["calls"] == [None, None]
    assert [os.WEXITSTATUS(s) for s in result["statuses"]] == [3, 3]


CREATION_FAILURES = [
    # Refused, then the fork that stands in for it fails too: the fork's
    # error is the one reported.
    pytest.param(errno.EPERM, errno.EAGAIN, errno.EAGAIN, [VFORK_CALL, "fork"], id="refused"),
    # What a fork would meet as well is reported at once.
    pytest.param(errno.EAGAIN, None, errno.EAGAIN, [VFORK_CALL], id="EAGAIN"),
    pytest.param(errno.ENOMEM, None, errno.ENOMEM, [VFORK_CALL], id="ENOMEM"),
]


@needs_fork_path
@pytest.mark.parametrize("vfork_errno, fork_errno, reported, creations", CREATION_FAILURES)
def test_failure_to_create_the_child(
    run_python, fake_libc, probe, vfork_errno, fork_errno, reported, creations
):
    modes = {"vfork_errno": vfork_errno, "fork_errno": fork_errno or ""}
    result = launch(run_python, fake_libc, probe.work, FORK_PATH, ["x"], **modes).json()
    assert result["calls"] == [["RuntimeError", [launch_failure(reported)]]]
    # Both ends of the channel are closed again.
    assert result["fds_unchanged"]
    assert result["children"] == []
    assert probe.new_records() == []
    assert fake_libc.creations() == creations


# The calling thread's blocked set as the kernel has it, around a failed
# creation and after it, then a creation that succeeds.
MASK_AROUND_A_FAILURE = """
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1, signal.SIGRTMIN])

def blocked():
    with open("/proc/self/status") as status:
        return next(line.split()[1] for line in status if line.startswith("SigBlk:"))

before = blocked()
call = outcome("x")
after = blocked()
os.environ["VELMORA_TEST_VFORK_ERRNO"] = os.environ["VELMORA_TEST_FORK_ERRNO"] = ""
emit(call=call, before=before, after=after, next=outcome("y"), statuses=reap_all())
"""


@needs_fork_path
@REALTIME_SIGNAL_NUMBERS.mark
@pytest.mark.parametrize("vfork_errno, fork_errno, reported, creations", CREATION_FAILURES)
def test_a_failed_creation_leaves_the_mask_as_it_was(
    run_python, fake_libc, probe, vfork_errno, fork_errno, reported, creations
):
    env = fake_libc.env(FORK, vfork_errno=vfork_errno, fork_errno=fork_errno or "")
    result = run_python(MASK_AROUND_A_FAILURE, env=env, cwd=probe.work).json()
    assert result["call"] == ["RuntimeError", [launch_failure(reported)]]
    assert result["after"] == result["before"]
    assert (result["next"], result["statuses"]) == (None, [0])
    [record] = probe.wait(reap=False)
    assert record.argv[2] == b"y"
    assert record.blocked == {signal.SIGUSR1, signal.SIGRTMIN}


@dataclass(frozen=True)
class SeccompRefusal:
    """helpers/seccomp_refusal.c: a preload that installs a sandbox's seccomp filter."""

    library: Path

    def env(self, libc, refuse: str):
        """The environment ``libc`` (FakeLibc.env) under a filter refusing ``refuse``,
        e.g. "vfork=13" or "clone3=1"."""
        return {
            **libc,
            "LD_PRELOAD": f"{libc['LD_PRELOAD']} {self.library}",
            "VELMORA_TEST_SECCOMP_REFUSE": refuse,
        }


@pytest.fixture(scope="module")
def seccomp(tmp_path_factory) -> SeccompRefusal:
    library = build_preload(HELPERS / "seccomp_refusal.c", tmp_path_factory.mktemp("seccomp"))
    # A kernel without seccomp filters, or a sandbox that allows no filter
    # of the process's own, leaves nothing to show.
    trial = subprocess.run(
        python_command("-c", ""),
        env={
            **os.environ,
            "LD_PRELOAD": preload(library),
            "VELMORA_TEST_SECCOMP_REFUSE": "clone3=38",
        },
        capture_output=True,
    )
    if trial.returncode != 0:
        reason = trial.stderr.decode(errors="replace").strip()
        pytest.skip(f"no seccomp filter can be installed here: {reason}")
    return SeccompRefusal(library)


# Ways of refusing vfork: a seccomp filter, or the fake C library's error.
REFUSALS = [
    pytest.param(
        "seccomp",
        id="seccomp filter",
        marks=SECCOMP_REFUSAL.mark,
    ),
    pytest.param(errno.ENOSYS, id="ENOSYS"),
    pytest.param(errno.EINVAL, id="EINVAL"),
]


def refused_vfork_env(fake_libc, seccomp, refusal):
    """The fork-and-exec path's environment, with vfork refused by ``refusal``."""
    if refusal == "seccomp":
        return seccomp.env(fake_libc.env(FORK), f"vfork={errno.EPERM}")
    return fake_libc.env(FORK, vfork_errno=refusal)


@needs_fork_path
@pytest.mark.parametrize("refusal", REFUSALS)
@pytest.mark.parametrize("agent_present", [True, False], ids=["exec succeeds", "exec fails"])
def test_refused_vfork_falls_back_to_fork(
    run_python, fake_libc, probe, request, refusal, agent_present
):
    # Where the shared-memory child is refused, a copy of the caller runs
    # the same child: the caller sees no difference but the time taken.
    if not agent_present:
        probe.agent.unlink()
    setup = (
        "signal.signal(signal.SIGUSR2, signal.SIG_IGN)\n"
        "signal.signal(signal.SIGUSR1, lambda *_: None)\n"
        "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])\n"
    )
    seccomp = request.getfixturevalue("seccomp") if refusal == "seccomp" else None
    env = refused_vfork_env(fake_libc, seccomp, refusal)
    run = run_python(LAUNCH.format(urls="['x']", setup=setup), env=env, cwd=probe.work)
    result = run.json()
    assert run.stderr == ""
    assert result["fds_unchanged"]
    assert fake_libc.creations() == [VFORK_CALL, "fork"]
    if agent_present:
        [record] = probe.wait()
        assert result["calls"] == [None]
        assert record.argv == [AGENT_PATH, b"--kafka-url", b"x"]
        assert (
            record.disposition(signal.SIGPIPE),
            record.disposition(signal.SIGUSR1),
            record.disposition(signal.SIGUSR2),
        ) == ("D", "D", "I")
        assert record.blocked == {signal.SIGTERM}
    else:
        assert result["calls"] == [["RuntimeError", [launch_failure(2)]]]
        assert result["children"] == []
        assert fake_libc.calls().count("waitpid") == 1


# Sandboxes' seccomp filters, each refusing one way of making a child:
# clone3, with which glibc's posix_spawnp makes its child from 2.34 on; a
# clone that shares the caller's memory, with which musl's does (and glibc's
# before 2.34); vfork on the module's own path. subprocess.Popen starts its
# child under each of them. The interpreter stays single-threaded: with
# clone3 refused by anything but ENOSYS, glibc 2.34 and later cannot start a
# thread either.
SANDBOXES = [
    pytest.param(f"clone3={errno.EPERM}", None, id="clone3 refused with EPERM"),
    pytest.param(f"clone3={errno.ENOSYS}", None, id="clone3 refused with ENOSYS"),
    pytest.param(f"vfork={errno.EPERM}", None, id="children sharing memory refused with EPERM"),
    pytest.param(
        f"vfork={errno.EACCES}", FORK, id="vfork refused with EACCES", marks=needs_fork_path
    ),
]


@SECCOMP_REFUSAL.mark
@pytest.mark.parametrize("refuse, version", SANDBOXES)
@pytest.mark.parametrize("agent_present", [True, False], ids=["agent present", "agent missing"])
def test_a_sandbox_refusing_a_way_of_making_the_child(
    run_python, fake_libc, probe, seccomp, refuse, version, agent_present
):
    if not agent_present:
        probe.agent.unlink()
    env = seccomp.env(fake_libc.env(version), refuse)
    run = run_python(LAUNCH.format(urls="['x']", setup=""), env=env, cwd=probe.work)
    result = run.json()
    assert run.stderr == ""
    assert result["fds_unchanged"]
    if agent_present:
        assert result["calls"] == [None]
        [record] = probe.wait()
        assert record.argv == [AGENT_PATH, b"--kafka-url", b"x"]
        assert record.ppid == result["pid"]
        assert result["statuses"] == [0]
    else:
        # Reported once, as the exec's own failure.
        assert result["calls"] == [["RuntimeError", [launch_failure(errno.ENOENT)]]]
        assert result["children"] == []
        assert probe.new_records() == []


# The kernel's limit on one argument, its NUL included (MAX_ARG_STRLEN, 32
# pages): a URL as long or longer can never start, whatever starts it.
ARGUMENT_LIMIT = 32 * mmap.PAGESIZE


@pytest.mark.parametrize("path", FAILING_PATHS)
def test_a_url_the_kernel_cannot_pass_is_refused(run_python, fake_libc, probe, path):
    urls = f"['k' * {ARGUMENT_LIMIT - 1}, 'k' * {ARGUMENT_LIMIT}, 'k' * {ARGUMENT_LIMIT * 2}]"
    result = launch(run_python, fake_libc, probe.work, path, urls).json()
    too_long = ["RuntimeError", [launch_failure(errno.E2BIG)]]
    assert result["calls"] == [None, too_long, too_long]
    assert result["fds_unchanged"]
    [record] = probe.wait()
    assert record.argv[2] == b"k" * (ARGUMENT_LIMIT - 1)


# The child cannot send its record: it must still end as abort() would,
# whatever the caller did with SIGABRT, and the caller must go on. It signals
# no one else: before glibc 2.25, raise() in a vfork child signals the
# caller's thread, whose blocked SIGABRT would then stay pending there.
UNREPORTED_FAILURE = """
{setup}
call = outcome("x")
emit(call=call, pending=sorted(signal.sigpending()),
     statuses=[[os.WIFSIGNALED(s) and os.WTERMSIG(s), os.WIFEXITED(s)] for s in reap_all()])
"""
CHILD_NOTICE = (
    "velmora: fatal error: the agent's child could not write the record of its failed start "
    "to the status channel\n"
)


@needs_fork_path
@pytest.mark.parametrize(
    "setup",
    [
        "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGABRT])",
        "signal.signal(signal.SIGABRT, signal.SIG_IGN)",
    ],
    ids=["SIGABRT blocked", "SIGABRT ignored"],
)
@pytest.mark.parametrize(
    "refusal",
    [
        pytest.param(None, id="vfork", marks=SHARED_MEMORY_CHILD.mark),
        pytest.param(errno.ENOSYS, id="fork where refused"),
    ],
)
def test_child_that_cannot_report_ends_by_sigabrt(run_python, fake_libc, no_agent, setup, refusal):
    env = fake_libc.env(FORK, unwritable_channel=1, vfork_errno=refusal or "")
    run = run_python(UNREPORTED_FAILURE.format(setup=setup), env=env, cwd=no_agent)
    if refusal is None:
        # A child that shares the caller's memory leaves its errno there as
        # well: the caller learns the failure anyway, and reaps the child.
        assert run.json() == {
            "call": ["RuntimeError", [launch_failure(2)]],
            "pending": [],
            "statuses": [],
        }
    else:
        # The caller read end of file: the failure went unreported, as it must.
        assert run.json() == {"call": None, "pending": [], "statuses": [[signal.SIGABRT, False]]}
    assert run.stderr == CHILD_NOTICE


@needs_fork_path
def test_channel_failure_when_out_of_descriptors(run_python, fake_libc, probe):
    # With the descriptor limit at the lowest free number, socketpair fails
    # with EMFILE.
    setup = (
        "import resource\n"
        "lowest = os.dup(0); os.close(lowest)\n"
        "limits = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE, (lowest, limits[1]))\n"
        "call = outcome('x')\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE, limits)\n"
        "emit(call=call, children=children())\n"
        "sys.exit(0)\n"
    )
    result = launch(run_python, fake_libc, probe.work, FORK_PATH, [], setup).json()
    assert result == {"call": ["RuntimeError", [launch_failure(24)]], "children": []}
    assert probe.new_records() == []


# The channel is read only where the child was a copy of the caller.
COPIED_CHILD = {"vfork_errno": errno.ENOSYS}


@needs_fork_path
@pytest.mark.parametrize("agent_present", [True, False], ids=["exec succeeds", "exec fails"])
@pytest.mark.parametrize(
    "mode",
    [{"recv": "eintr", **COPIED_CHILD}, {"waitpid": "eintr"}, {"waitpid": "eintr", **COPIED_CHILD}],
    ids=["recv", "waitpid", "waitpid after fork"],
)
def test_interrupted_calls_are_retried(run_python, fake_libc, probe, agent_present, mode):
    if not agent_present:
        probe.agent.unlink()
    result = launch(run_python, fake_libc, probe.work, FORK_PATH, ["x"], **mode).json()
    if agent_present:
        probe.wait()
        assert result["calls"] == [None]
    else:
        assert result["calls"] == [["RuntimeError", [launch_failure(2)]]]
        assert result["children"] == []
    assert result["fds_unchanged"]
    [call] = [name for name in mode if name in ("recv", "waitpid")]
    # The interrupted call is made once more.
    expected = {"recv": 2, "waitpid": 2 if not agent_present else 0}[call]
    assert fake_libc.calls().count(call) == expected


@needs_fork_path
@pytest.mark.parametrize(
    "mode",
    [
        {"recv": "badmagic", **COPIED_CHILD},
        # The tag is compared whole: a record wrong in any one of its bytes
        # is no record.
        *[{"recv": f"corrupt{offset}", **COPIED_CHILD} for offset in range(4, 8)],
        {"recv": "short", **COPIED_CHILD},
        {"recv": "eio", **COPIED_CHILD},
        {"waitpid": "einval"},
        {"waitpid": "einval", **COPIED_CHILD},
    ],
    ids=[
        "record without NOEX",
        *[f"tag byte {offset - 4} wrong" for offset in range(4, 8)],
        "short read",
        "read error",
        "reaping fails",
        "reaping fails after fork",
    ],
)
def test_internal_faults_abort_the_process(run_python, fake_libc, no_agent, mode):
    result = run_python(
        'emit(step="before")\noutcome("x")\nemit(step="after")\n',
        env=fake_libc.env(FORK, **mode),
        cwd=no_agent,
    )
    assert result.returncode == -signal.SIGABRT
    assert result.stdout.splitlines() == ['{"step": "before"}']
    assert result.stderr.strip()
    assert "Traceback" not in result.stderr
