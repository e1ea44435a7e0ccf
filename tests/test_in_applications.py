"""What an application around the module meets, and the README's advice for it.

The README's recipes are taken from the README itself, as a user would copy
them, so that the text and the tested code cannot drift apart.
"""

from __future__ import annotations

import os
import re
import shlex
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

import velmora
from conftest import AGENT_PATH, RECORD_TIMEOUT, child_pids
from emulation import EMULATED, python_command
from platforms import GLIBC_SIGNALS
from test_creation_paths import EACH_PATH, PATHS

README = Path(__file__).resolve().parents[1] / "README.md"


def readme_recipe(name: str) -> str:
    """The source of the README's ```python block that defines ``name``."""
    blocks = re.findall(
        r"^( *)```python\n(.*?)^\1```$",
        README.read_text(encoding="utf-8"),
        re.MULTILINE | re.DOTALL,
    )
    found = [(indent, block) for indent, block in blocks if f"def {name}(" in block]
    assert len(found) == 1, f"the README should define {name} in one python block"
    [(indent, block)] = found
    return "".join(line[len(indent) :] for line in block.splitlines(keepends=True))


def readme_function(name: str):
    namespace: dict = {}
    exec(compile(readme_recipe(name), str(README), "exec"), namespace)
    return namespace[name]


def process_state(pid: int) -> str:
    with open(f"/proc/{pid}/stat", "rb") as file:
        stat = file.read()
    return stat[stat.rindex(b")") + 2 :].split()[0].decode()


def wait_until_exited(pids) -> None:
    """Until every one of ``pids`` is a zombie (exited, not yet reaped)."""
    deadline = time.monotonic() + RECORD_TIMEOUT
    while not all(process_state(pid) == "Z" for pid in pids):
        if time.monotonic() > deadline:
            pytest.fail(f"not all of {pids} exited")
        time.sleep(0.005)


# --------------------------------------------------------------------------
# Reaping


class SeenOs:
    """``os`` as the recipe sees it: what it lists is recorded, and the
    kernel's per-thread children lists can be made to look absent."""

    def __init__(self, children_lists: bool):
        self.listed = []
        self.path = SeenPath(children_lists)

    def __getattr__(self, name):
        return getattr(os, name)

    def listdir(self, path):
        self.listed.append(path)
        return os.listdir(path)


class SeenPath:
    def __init__(self, children_lists: bool):
        self.children_lists = children_lists

    def __getattr__(self, name):
        return getattr(os.path, name)

    def exists(self, path):
        return (self.children_lists or not path.endswith("/children")) and os.path.exists(path)


@pytest.mark.parametrize(
    "children_lists",
    [
        pytest.param(
            True,
            id="from the children lists",
            marks=pytest.mark.skipif(
                not os.path.exists("/proc/thread-self/children"),
                reason="this kernel keeps no per-thread children lists (CONFIG_PROC_CHILDREN)",
            ),
        ),
        pytest.param(False, id="from every process"),
    ],
)
def test_reap_agents_leaves_other_children_their_status(probe, children_lists):
    reap_agents = readme_function("reap_agents")
    seen = reap_agents.__globals__["os"] = SeenOs(children_lists)
    other = subprocess.Popen(["sh", "-c", "exit 3"])
    velmora.start_pipeline("x")
    # The kernel lists a child under the thread that started it, while that
    # thread lives.
    started, reaped = threading.Event(), threading.Event()

    def start_from_another_thread():
        velmora.start_pipeline("y")
        started.set()
        reaped.wait(RECORD_TIMEOUT)

    thread = threading.Thread(target=start_from_another_thread)
    thread.start()
    try:
        started.wait(RECORD_TIMEOUT)
        agents = [record.pid for record in probe.wait(2, reap=False)]
        # Both kinds have exited, so a reaper that took any child would take it.
        wait_until_exited([other.pid, *agents])
        reap_agents()
    finally:
        reaped.set()
        thread.join()
    assert not set(agents) & child_pids()
    assert other.wait(timeout=RECORD_TIMEOUT) == 3
    reap_agents()  # nothing left to reap is no error
    # Where the kernel lists the children, the rest of the host is not read.
    assert seen.listed == (["/proc/self/task"] if children_lists else ["/proc"]) * 2


def test_ignored_sigchld_reaches_the_agent_and_loses_statuses(run_python, probe):
    result = run_python(
        """
import subprocess
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
emit(call=outcome("x"), run=subprocess.run(["false"]).returncode,
     system=os.system("exit 3"))
""",
        cwd=probe.work,
    ).json()
    [record] = probe.wait(reap=False)
    assert result == {"call": None, "run": 0, "system": -1}
    assert record.disposition(signal.SIGCHLD) == "I"


# --------------------------------------------------------------------------
# Signals that only the C library touches

# What glibc's posix_spawnp child does with the two signals it keeps for
# itself, by version: 2.36 ignores them; 2.43 has the kernel clear the
# child's handlers (CLONE_CLEAR_SIGHAND) and leaves them as the caller has
# them, at their default unless ignored. None: as the caller has them.
SPAWN_RESERVED = {(2, 36): "I", (2, 43): None}


def glibc_version():
    name, _, version = os.confstr("CS_GNU_LIBC_VERSION").partition(" ")
    assert name == "glibc"
    return tuple(int(part) for part in version.split(".")[:2])


@GLIBC_SIGNALS.mark
@pytest.mark.skipif(
    not hasattr(os, "posix_spawn"),
    reason="the C library's own child, to compare with, needs os.posix_spawn",
)
@pytest.mark.parametrize("path", EACH_PATH)
def test_reserved_signals_as_each_path_leaves_them(run_python, fake_libc, probe, path):
    result = run_python(
        """
call = outcome("x")
# The C library's own posix_spawn child, to compare with.
os.posix_spawn("../target/release/agent", ["c library"], os.environ)
# This interpreter may have them ignored already: glibc 2.36's posix_spawn
# child ignores them, and exec keeps that, so everything that GNU make
# started (it spawns its recipes) has them ignored.
with open("/proc/self/status") as status:
    ignored = int(next(l for l in status if l.startswith("SigIgn:")).split()[1], 16)
emit(call=call, rtmin=int(signal.SIGRTMIN), valid=[s in signal.valid_signals() for s in (32, 33)],
     caller=["I" if ignored >> (s - 1) & 1 else "D" for s in (32, 33)], statuses=reap_all())
""",
        env=fake_libc.env(PATHS[path]),
        cwd=probe.work,
    ).json()
    records = {record.argv[0]: record for record in probe.wait(2, reap=False)}
    caller = result.pop("caller")
    assert result == {"call": None, "rtmin": 34, "valid": [False, False], "statuses": [0, 0]}
    agent = [records[AGENT_PATH].disposition(signo) for signo in (32, 33)]
    library = [records[b"c library"].disposition(signo) for signo in (32, 33)]
    if EMULATED:
        # What a host program gets is qemu-user's own doing: the emulated
        # dispositions of these two do not reach it, those qemu-user itself
        # inherited may. The module's child leaves what any child would.
        assert agent == library
    elif path == "fork-and-exec":
        # A handler goes back to the default, an ignored signal stays ignored.
        assert agent == caller
    else:
        # Whatever the C library's child does, and nothing of the module's.
        assert agent == library
        version = glibc_version()
        if version in SPAWN_RESERVED:
            assert agent == [SPAWN_RESERVED[version] or c for c in caller]


# --------------------------------------------------------------------------
# Descriptors that a server made inheritable for its workers

REMEDY = readme_recipe("keep_descriptors_from_agent")

# For snippets whose agents stay until killed: kill one, or its parent,
# only once it has written its record, which the test reads (an agent whose
# parent died first would report init as its parent).
KILL_AGENT = """
import time

def wait_for_record(pid):
    record = os.path.join(os.environ["VELMORA_PROBE_DIR"], "%d.rec" % pid)
    while not os.path.exists(record):
        time.sleep(0.005)

def kill_agent(pid):
    wait_for_record(pid)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
"""


@pytest.mark.parametrize("remedy", [False, True], ids=["as inherited", "with the remedy"])
def test_listening_socket_outlives_the_server_in_the_agent(run_python, probe, remedy):
    result = run_python(
        REMEDY
        + KILL_AGENT
        + f"""
import errno, socket
server = socket.create_server(("127.0.0.1", 0))
port = server.getsockname()[1]
server.set_inheritable(True)  # as a server hands it to its workers
if {remedy}:
    keep_descriptors_from_agent()
os.environ["VELMORA_PROBE_HOLD"] = "1"
call = outcome("x")
[agent] = children()
# Under qemu-user the call can return before the child's exec, while the
# child still holds every descriptor of the caller's.
wait_for_record(agent)
try:
    server.close()
    again = socket.socket()
    again.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        again.bind(("127.0.0.1", port))
        bound = None
    except OSError as error:
        bound = errno.errorcode[error.errno]
finally:
    kill_agent(agent)
    reap_all()
emit(call=call, bound=bound)
""",
        cwd=probe.work,
    ).json()
    probe.wait(reap=False)
    assert result == {"call": None, "bound": None if remedy else "EADDRINUSE"}


WORKER = """
import os
import velmora

{remedy}

def start_agent(remedy):
    if remedy:
        keep_descriptors_from_agent()
    velmora.start_pipeline("x")
    agents = []
    for task in os.listdir("/proc/self/task"):
        with open("/proc/self/task/%s/children" % task) as file:
            agents += [int(pid) for pid in file.read().split()]
    return os.getpid(), agents
"""

POOL = """
import concurrent.futures, multiprocessing, time
from concurrent.futures.process import BrokenProcessPool

sys.path.insert(0, {where!r})
import agent_worker

context = multiprocessing.get_context("spawn")
if {executable!r}:
    context.set_executable({executable!r})
pool = concurrent.futures.ProcessPoolExecutor(max_workers=1, mp_context=context)
worker, agents = pool.submit(agent_worker.start_agent, {remedy}).result(timeout=120)
waiting = pool.submit(time.sleep, 600)

def pool_state(seconds):
    try:
        waiting.result(timeout=seconds)
    except BrokenProcessPool:
        return "broken"
    except concurrent.futures.TimeoutError:
        return "waiting"

try:
    # Once the agent has recorded its parent: killed earlier, the worker
    # would leave it to init before it looked.
    wait_for_record(agents[0])
    os.kill(worker, signal.SIGKILL)
    # Without the remedy the pool cannot notice while the agent lives, so
    # a short look shows it waiting; then the agent's end goes away.
    states = [pool_state(120 if {remedy} else 1)]
    if states == ["waiting"]:
        kill_agent(agents[0])
        states.append(pool_state(120))
finally:
    for agent in agents:
        kill_agent(agent)
pool.shutdown()
emit(worker=worker, agents=len(agents), states=states)
"""


@pytest.mark.parametrize(
    "remedy, states",
    [(False, ["waiting", "broken"]), (True, ["broken"])],
    ids=["as inherited", "with the remedy"],
)
def test_process_pool_notices_a_killed_worker(
    run_python, probe, tmp_path, monkeypatch, remedy, states
):
    where = tmp_path / "worker"
    where.mkdir()
    (where / "agent_worker.py").write_text(WORKER.format(remedy=REMEDY), encoding="utf-8")
    executable = ""
    if EMULATED:
        # multiprocessing starts its workers from a path: one that runs the
        # interpreter through the emulator, as every interpreter here is run.
        executable = str(where / "python")
        Path(executable).write_text(
            f'#!/bin/sh\nexec {shlex.join(python_command())} "$@"\n', encoding="utf-8"
        )
        os.chmod(executable, 0o755)
    monkeypatch.setenv("VELMORA_PROBE_HOLD", "1")
    result = run_python(
        KILL_AGENT + POOL.format(where=str(where), executable=executable, remedy=remedy),
        cwd=probe.work,
    ).json()
    [record] = probe.wait(reap=False)
    assert result == {"worker": record.ppid, "agents": 1, "states": states}
    if remedy:
        assert set(record.fds) == {0, 1, 2}
