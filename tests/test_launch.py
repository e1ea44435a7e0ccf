"""Starting the agent, observed from inside the agent by the probe.

These run in the test process itself, on the creation path that this
machine's C library selects; test_creation_paths.py drives both paths.
"""

from __future__ import annotations

import os
import shutil
import signal
import stat
import subprocess
import sys

import pytest

import velmora
from conftest import (
    AGENT_PATH,
    NUL_FAILURE,
    SUBPROCESS_TIMEOUT,
    c_environ,
    child_pids,
    inheritable_fds,
    launch_failure,
    open_fds,
)
from emulation import loses_inherited_ignore, needs_spawn_exec_report, python_command
from platforms import needs_cpython
from stress.call_pool import RaisingStr

start_pipeline = velmora.start_pipeline

URLS = {
    "plain": "localhost:9092",
    "empty": "",
    "spaces": "  broker one:9092  ",
    "quotes": "'single' \"double\" `back`",
    "shell syntax": "$HOME;$(id) && rm -rf / | cat > x < y &",
    "glob": "*?[a-z]~",
    "backslashes and escapes": "a\\b\\\\c\\n%s%n",
    "control characters": "\t\n\r\x01\x7f",
    "leading dash": "-x",
    "looks like the option": "--kafka-url",
    "option with value": "--kafka-url=other",
    "non-ASCII": "kafka://brøker.例え.test:9092/☃/🎉",
    "long": "k" * 100_000,
}


@pytest.mark.parametrize("url", list(URLS.values()), ids=list(URLS))
def test_agent_gets_the_url_as_one_argument_byte_for_byte(probe, url):
    assert start_pipeline(url) is None
    [record] = probe.wait()
    assert record.argv == [AGENT_PATH, b"--kafka-url", url.encode()]
    assert record.exe == os.fsencode(probe.agent)
    assert record.ppid == os.getpid()
    assert record.status == 0


class Shown(str):
    def __str__(self):
        return "not the content"


@pytest.mark.parametrize(
    "call",
    [
        lambda: start_pipeline("broker:1"),
        lambda: start_pipeline(kafka_url="broker:1"),
        lambda: start_pipeline(Shown("broker:1")),
        lambda: start_pipeline(kafka_url=RaisingStr("broker:1")),
    ],
    ids=["positional", "keyword", "str subclass", "str subclass whose __str__ raises"],
)
def test_every_accepted_form_passes_the_stored_text(probe, call):
    assert call() is None
    [record] = probe.wait()
    assert record.argv == [AGENT_PATH, b"--kafka-url", b"broker:1"]


@needs_cpython("sys.getrefcount")
def test_successful_calls_hold_no_references(probe):
    key, value = "".join(list("kafka_url")), "".join(list("broker:1"))
    before = sys.getrefcount(key), sys.getrefcount(value)
    for _ in range(5):
        assert start_pipeline(value) is None
        assert start_pipeline(**{key: value}) is None
    probe.wait(10)
    assert (sys.getrefcount(key), sys.getrefcount(value)) == before


def test_agent_inherits_environment_cwd_and_session(probe, monkeypatch):
    # Set just before the call: the agent gets the environment as it is now.
    monkeypatch.setenv("VELMORA_CHECK", "fresh ü value")
    monkeypatch.delenv("VELMORA_GONE", raising=False)
    environment = c_environ()
    assert start_pipeline("x") is None
    [record] = probe.wait()
    assert record.environ == environment
    assert record.env[b"VELMORA_CHECK"] == "fresh ü value".encode()
    assert record.cwd == os.getcwdb() == os.fsencode(probe.work)
    assert (record.pgid, record.sid) == (os.getpgrp(), os.getsid(0))


def test_environment_is_read_at_each_call(probe, monkeypatch):
    monkeypatch.setenv("VELMORA_CHECK", "first")
    start_pipeline("x")
    [first] = probe.wait()
    monkeypatch.setenv("VELMORA_CHECK", "second")
    monkeypatch.setenv("VELMORA_ADDED", "later")
    start_pipeline("x")
    [second] = probe.wait()
    assert first.env[b"VELMORA_CHECK"] == b"first"
    assert b"VELMORA_ADDED" not in first.env
    assert second.env[b"VELMORA_CHECK"] == b"second"
    assert second.env[b"VELMORA_ADDED"] == b"later"


@pytest.fixture
def signal_state():
    """Restore the dispositions and the mask this test changes."""
    saved = {s: signal.getsignal(s) for s in (signal.SIGPIPE, signal.SIGUSR1, signal.SIGUSR2)}
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, [])
    yield
    signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    for signo, handler in saved.items():
        signal.signal(signo, handler)


def test_agent_signal_state(probe, signal_state):
    # The interpreter ignores SIGPIPE; the agent must not.
    assert signal.getsignal(signal.SIGPIPE) == signal.SIG_IGN
    signal.signal(signal.SIGUSR2, signal.SIG_IGN)
    signal.signal(signal.SIGUSR1, lambda signo, frame: None)
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])
    blocked = {int(s) for s in signal.pthread_sigmask(signal.SIG_BLOCK, [])}
    assert start_pipeline("x") is None
    [record] = probe.wait()
    assert record.disposition(signal.SIGPIPE) == "D"
    # Everything else only as exec leaves it: ignored stays ignored,
    # handlers fall back to the default, the mask is kept.
    assert record.disposition(signal.SIGUSR2) == "I"
    assert record.disposition(signal.SIGUSR1) == "D"
    assert record.blocked == blocked


@pytest.mark.parametrize(
    "disposition",
    [
        signal.SIG_DFL,
        pytest.param(
            signal.SIG_IGN,
            marks=(
                loses_inherited_ignore,
                needs_cpython("leaving an inherited ignored SIGINT alone at start-up"),
            ),
        ),
    ],
    ids=["default at start", "ignored at start"],
)
def test_agent_gets_sigint_as_the_interpreter_started(probe, disposition):
    # CPython puts its handler on SIGINT only when it finds it at the default;
    # a job that a shell starts in the background finds it ignored. Exec
    # resets the handler and keeps the ignored state.
    code = (
        "import os, signal, velmora\n"
        "print(signal.getsignal(signal.SIGINT) is signal.SIG_IGN, flush=True)\n"
        "velmora.start_pipeline('x')\n"
        "os.wait()\n"
    )
    done = subprocess.run(
        python_command("-c", code),
        cwd=probe.work,
        preexec_fn=lambda: signal.signal(signal.SIGINT, disposition),
        capture_output=True,
        text=True,
        timeout=SUBPROCESS_TIMEOUT,
    )
    ignored = disposition == signal.SIG_IGN
    assert (done.returncode, done.stdout) == (0, f"{ignored}\n"), done.stderr
    [record] = probe.wait(reap=False)
    assert record.disposition(signal.SIGINT) == ("I" if ignored else "D")


def test_no_launcher_descriptor_reaches_the_agent_or_stays_open(probe):
    read_end, write_end = os.pipe()
    try:
        # One descriptor deliberately left to the agent, one kept back.
        os.set_inheritable(read_end, True)
        before = open_fds()
        expected = inheritable_fds()
        assert read_end in expected and write_end not in expected
        assert start_pipeline("x") is None
        [record] = probe.wait()
        assert record.fds == expected
        assert open_fds() == before
    finally:
        os.close(read_end)
        os.close(write_end)


def test_two_calls_start_two_agents(probe):
    assert start_pipeline("first") is None
    assert start_pipeline("second") is None
    records = probe.wait(2)
    assert len({r.pid for r in records}) == 2
    assert all(r.ppid == os.getpid() for r in records)
    assert sorted(r.argv[2] for r in records) == [b"first", b"second"]


def test_agent_that_exits_at_once_with_failure_still_succeeds(probe, monkeypatch):
    monkeypatch.setenv("VELMORA_PROBE_EXIT", "3")
    assert start_pipeline("x") is None
    # Reaped here, by the test: the module never waits for its agents.
    [record] = probe.wait()
    assert os.WIFEXITED(record.status) and os.WEXITSTATUS(record.status) == 3


def test_call_returns_while_the_agent_runs(probe, monkeypatch):
    monkeypatch.setenv("VELMORA_PROBE_HOLD", "1")
    assert start_pipeline("x") is None
    [record] = probe.wait(reap=False)
    try:
        assert os.waitpid(record.pid, os.WNOHANG) == (0, 0)
    finally:
        os.kill(record.pid, signal.SIGKILL)
        os.waitpid(record.pid, 0)


def test_agent_path_follows_the_current_directory(probe, tmp_path, helpers, monkeypatch):
    other = tmp_path / "other"
    (other / "target" / "release").mkdir(parents=True)
    shutil.copy2(helpers.probe, other / "target" / "release" / "agent")
    (other / "work").mkdir()
    start_pipeline("here")
    [first] = probe.wait()
    monkeypatch.chdir(other / "work")
    start_pipeline("there")
    [second] = probe.wait()
    assert first.exe == os.fsencode(probe.agent)
    assert second.exe == os.fsencode(other / "target" / "release" / "agent")
    assert second.cwd == os.fsencode(other / "work")


@needs_spawn_exec_report
def test_search_path_is_never_used(probe, monkeypatch, helpers):
    # Decoys: an agent on PATH, one in the current directory, and one that a
    # search of PATH for the relative path would find.
    decoys = probe.root / "decoys"
    (decoys / "bin").mkdir(parents=True)
    (decoys / "target" / "release").mkdir(parents=True)
    for place in (
        decoys / "bin" / "agent",
        decoys / "target" / "release" / "agent",
        probe.work / "agent",
    ):
        shutil.copy2(helpers.probe, place)
    monkeypatch.setenv("PATH", f"{decoys / 'bin'}:{os.environ.get('PATH', '')}")

    assert start_pipeline("x") is None
    [record] = probe.wait()
    assert record.exe == os.fsencode(probe.agent)

    probe.agent.unlink()
    children = child_pids()
    with pytest.raises(RuntimeError) as info:
        start_pipeline("x")
    assert info.value.args == (launch_failure(2),)
    assert child_pids() == children
    assert probe.new_records() == []


def _remove(layout):
    layout.agent.unlink()


def _not_executable(layout):
    layout.agent.chmod(stat.S_IRUSR | stat.S_IWUSR | stat.S_IRGRP | stat.S_IROTH)


def _directory(layout):
    layout.agent.unlink()
    layout.agent.mkdir()


def _release_is_a_file(layout):
    release = layout.agent.parent
    shutil.rmtree(release)
    release.write_bytes(b"")


def _dangling_link(layout):
    layout.agent.unlink()
    layout.agent.symlink_to(layout.root / "nowhere")


def _link_loop(layout):
    layout.agent.unlink()
    layout.agent.symlink_to(layout.agent)


BROKEN_AGENTS = [
    ("missing", _remove, 2),
    ("not executable", _not_executable, 13),
    ("a directory", _directory, 13),
    ("parent is a file", _release_is_a_file, 20),
    ("dangling symlink", _dangling_link, 2),
    ("symlink loop", _link_loop, 40),
]


@needs_spawn_exec_report
@pytest.mark.parametrize(
    "breakage, errno_value",
    [case[1:] for case in BROKEN_AGENTS],
    ids=[case[0] for case in BROKEN_AGENTS],
)
def test_agent_that_cannot_be_executed(probe, breakage, errno_value):
    breakage(probe)
    fds, children = open_fds(), child_pids()
    with pytest.raises(RuntimeError) as info:
        start_pipeline("x")
    assert type(info.value) is RuntimeError
    assert info.value.args == (launch_failure(errno_value),)
    assert open_fds() == fds
    assert child_pids() == children


@pytest.mark.parametrize(
    "url",
    ["\0", "a\0b", "localhost:9092\0", "\0localhost:9092", "ü\0☃"],
    ids=["only", "middle", "end", "start", "non-ASCII"],
)
def test_nul_byte_is_refused_before_anything_starts(probe, url):
    fds, children = open_fds(), child_pids()
    with pytest.raises(RuntimeError) as info:
        start_pipeline(url)
    assert type(info.value) is RuntimeError
    assert info.value.args == (NUL_FAILURE,)
    assert open_fds() == fds
    assert child_pids() == children
    # The agent is in place, so a call that went on would have started it.
    assert start_pipeline("x") is None
    [record] = probe.wait()
    assert record.argv[2] == b"x"
