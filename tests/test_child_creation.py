"""What creating the agent's process asks of the caller, and what it leaves.

Neither path copies the caller: the fork-and-exec path makes its child with
vfork, which borrows the caller's memory until its exec, as posix_spawnp's
child does. So a caller too large to be copied still starts agents, no
handler of the caller's runs in the child, whatever signal reaches it before
its exec, and the caller's threads keep everything they had. Nor does a
launch depend on what the caller cannot control: a cancellation pending on
its thread, a process forked meanwhile that keeps a copy of the channel, a
URL as large as the caller likes.
"""

from __future__ import annotations

import errno
import json
import mmap
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import (
    AGENT_PATH,
    HELPERS_SOURCE,
    MAPPED_AS_USED,
    RECORD_TIMEOUT,
    SNIPPET_PRELUDE,
    SUBPROCESS_TIMEOUT,
    launch_failure,
)
from emulation import (
    ADDRESS_SPACE_LIMIT,
    EMULATED,
    LAST_REALTIME_SIGNAL,
    SETUID_ACROSS_THREADS,
    SHARED_MEMORY_CHILD,
    SIGNALS_32_AND_33,
    build_preload,
    needs_spawn_exec_report,
    python_command,
    without_emulator_reports,
)
from platforms import FORK_PATH, SPAWN_PATH, needs_cpython, needs_fork_path, needs_spawn_path
from sanitizers import not_sanitized
from test_creation_paths import EACH_PATH, FAILING_PATHS, PATHS

FORK = PATHS[FORK_PATH]
# The module's own child, made by vfork or, where vfork is refused, by fork.
EACH_CHILD = [
    pytest.param(None, id="vfork"),
    pytest.param(errno.ENOSYS, id="fork where vfork is refused"),
]


def _memory_and_swap() -> int:
    """RAM plus swap in bytes: the most the kernel's overcommit heuristic
    lets one private mapping charge."""
    fields = {}
    for line in Path("/proc/meminfo").read_text().splitlines():
        name, _, value = line.partition(":")
        fields[name] = int(value.split()[0]) * 1024
    return fields["MemTotal"] + fields.get("SwapTotal", 0)


# Two untouched halves laid side by side merge into one mapping larger than
# RAM plus swap. Each half is charged alone when it is made writable, which
# the heuristic allows; a copy of the caller must charge the whole mapping,
# which it refuses.
LARGE_CALLER = """
import ctypes, mmap
PROT_NONE = 0
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                      ctypes.c_int, ctypes.c_long]
libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
half = {half}
base = libc.mmap(None, 2 * half, PROT_NONE, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
laid = base not in (None, ctypes.c_void_p(-1).value) and all(
    libc.mprotect(base + i * half, half, mmap.PROT_READ | mmap.PROT_WRITE) == 0 for i in (0, 1)
)
merged = laid and any(
    int(start, 16) == base and int(end, 16) == base + 2 * half
    for start, end in (line.split()[0].split("-") for line in open("/proc/self/maps"))
)
try:
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    fork_error = None
except OSError as error:
    fork_error = error.errno
calls = [outcome(url) for url in ["x", "y"]]
emit(laid=laid, merged=merged, fork_error=fork_error, calls=calls, statuses=reap_all())
"""


@SHARED_MEMORY_CHILD.mark
@pytest.mark.parametrize("path", EACH_PATH)
def test_a_caller_too_large_to_copy_starts_agents(run_python, fake_libc, probe, path):
    half = -(-_memory_and_swap() * 3 // 5 // mmap.PAGESIZE) * mmap.PAGESIZE
    result = run_python(
        LARGE_CALLER.format(half=half), env=fake_libc.env(PATHS[path]), cwd=probe.work
    ).json()
    if not result["laid"]:
        pytest.skip("the kernel refuses the mapping itself (strict overcommit)")
    if not result["merged"]:
        pytest.skip("the kernel did not merge the two halves into one mapping")
    if result["fork_error"] is None:
        pytest.skip("fork copies this caller here (overcommit always allowed)")
    # The caller cannot be copied...
    assert result["fork_error"] == errno.ENOMEM
    # ...and still starts its agents.
    assert result["calls"] == [None, None]
    assert sorted(r.argv[2] for r in probe.wait(2)) == [b"x", b"y"]
    assert result["statuses"] == [0, 0]


# A URL as large as the caller likes, under an address-space limit that
# leaves room for its UTF-8 bytes and little more: the call must raise, and
# the process go on, never abort for want of memory.
URL_UNDER_A_LIMIT = """
import resource
size = {size}
class Url(str):
    pass
url = {make}("x" * size)

def address_space():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + size + {slack}, hard))
call = outcome(url)
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
del url
emit(call=call, after=outcome("after"), statuses=reap_all())
"""
URL_SIZE = 256 << 20
# Room for the call's own small needs beside the URL's bytes, far less than
# another copy of the URL.
URL_SLACK = 64 << 20
LARGE_URLS = [
    # The bytes go to exec where the interpreter holds them: the kernel's
    # refusal is the answer.
    *(
        pytest.param(
            *path.values,
            "str",
            launch_failure(errno.E2BIG),
            id=f"{path.values[0]}-str",
            marks=path.marks,
        )
        for path in FAILING_PATHS
    ),
    # A hook is shown a str of the agent's text, as large as the URL: the
    # caller's own MemoryError where it cannot be made.
    *(
        pytest.param(
            *path.values,
            "Url",
            "MemoryError",
            id=f"{path.values[0]}-str subclass",
            marks=(
                *path.marks,
                not_sanitized("AddressSanitizer ends the process where malloc would return null"),
                ADDRESS_SPACE_LIMIT.mark,
            ),
        )
        for path in EACH_PATH
    ),
]


@needs_cpython("memory for a str and its UTF-8 bytes as CPython allocates it")
@pytest.mark.parametrize("path, make, expected", LARGE_URLS)
def test_a_url_larger_than_memory_allows_raises(run_python, fake_libc, probe, path, make, expected):
    result = run_python(
        URL_UNDER_A_LIMIT.format(size=URL_SIZE, slack=URL_SLACK, make=make),
        env={**fake_libc.env(PATHS[path]), **MAPPED_AS_USED},
        cwd=probe.work,
    ).json()
    if expected == "MemoryError":
        assert result["call"][0] == "MemoryError"
    else:
        assert result["call"] == ["RuntimeError", [expected]]
    assert result["after"] is None
    [record] = probe.wait()
    assert record.argv[2] == b"after"
    assert result["statuses"] == [0]


# The address space within a few pages of RLIMIT_AS: glibc's posix_spawnp
# maps a stack for its child (some 36 KiB) and cannot, where a vfork child
# maps nothing and subprocess.Popen starts its own.
NEAR_THE_ADDRESS_SPACE_LIMIT = """
import resource

def address_space():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + {room}, hard))
call = outcome("x")
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
emit(call=call, children=children(), statuses=reap_all())
"""


@ADDRESS_SPACE_LIMIT.mark
@pytest.mark.parametrize("agent_present", [True, False], ids=["agent present", "agent missing"])
@pytest.mark.parametrize("path", EACH_PATH)
def test_an_address_space_near_its_limit_starts_the_agent(
    run_python, fake_libc, probe, path, agent_present
):
    if not agent_present:
        probe.agent.unlink()
    result = run_python(
        NEAR_THE_ADDRESS_SPACE_LIMIT.format(room=16 << 10),
        env={**fake_libc.env(PATHS[path]), **MAPPED_AS_USED},
        cwd=probe.work,
    ).json()
    if agent_present:
        assert result["call"] is None
        assert probe.wait()[0].argv[2] == b"x"
        assert result["statuses"] == [0]
    else:
        assert result["call"] == ["RuntimeError", [launch_failure(errno.ENOENT)]]
        assert result["children"] == []


# An audit hook cancels the calling thread, so that the cancellation is
# pending through the whole launch. Then the thread's cancelability must be
# as it was: disabled for the report, then enabled again, the cancellation
# must still be pending and end the thread (here the main one, so the
# process, with status 0) at its next cancellation point.
PENDING_CANCELLATION = """
import ctypes
libc = ctypes.CDLL(None)
libc.pthread_self.restype = ctypes.c_ulong
libc.pthread_cancel.argtypes = [ctypes.c_ulong]
PTHREAD_CANCEL_DISABLE = 1

def cancel_the_caller(event, args):
    if event == "velmora.start_pipeline":
        libc.pthread_cancel(libc.pthread_self())

sys.addaudithook(cancel_the_caller)
call = outcome("x")
# Nothing between the call and this is a cancellation point.
state = ctypes.c_int(-1)
libc.pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, ctypes.byref(state))
emit(call=call, state=state.value, statuses=reap_all())
libc.pthread_setcancelstate(state.value, None)
libc.pthread_testcancel()
emit(survived=True)
"""


# posix_spawnp's child, and the module's own made each way.
EACH_CREATION = [
    pytest.param(SPAWN_PATH, None, marks=needs_spawn_path, id=SPAWN_PATH),
    *[
        pytest.param(FORK_PATH, *child.values, marks=needs_fork_path, id=child.id)
        for child in EACH_CHILD
    ],
]


@pytest.mark.parametrize("path, refusal", EACH_CREATION)
def test_a_pending_cancellation_of_the_caller_starts_the_agent(
    run_python, fake_libc, probe, path, refusal
):
    env = fake_libc.env(PATHS[path], vfork_errno=refusal or "")
    # The call log is written with cancellation points of the caller's own.
    env["VELMORA_TEST_CALL_LOG"] = None
    run = run_python(PENDING_CANCELLATION, env=env, cwd=probe.work)
    assert run.json() == {"call": None, "state": 0, "statuses": [0]}
    [record] = probe.wait(reap=False)
    assert record.argv == [AGENT_PATH, b"--kafka-url", b"x"]
    assert run.stderr == ""


# The calling thread's cancelability set to {before} for the call, then
# read back; nothing between the two is a cancellation point.
CANCELABILITY_AROUND_A_CALL = """
import ctypes
libc = ctypes.CDLL(None)
saved = ctypes.c_int(-1)
libc.pthread_setcancelstate({before}, ctypes.byref(saved))
call = outcome("x")
after = ctypes.c_int(-1)
libc.pthread_setcancelstate(saved.value, ctypes.byref(after))
emit(call=call, after=after.value, statuses=reap_all())
"""
PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_DISABLE = 0, 1


def _with_agent(creation, present: bool):
    """A case of EACH_CREATION with the agent present or missing; a missing one
    shows on posix_spawnp only where it reports a failed exec."""
    marks = creation.marks
    if not present and creation.values[0] == SPAWN_PATH:
        marks = (*marks, needs_spawn_exec_report)
    outcome = "agent runs" if present else "agent missing"
    return pytest.param(*creation.values, present, id=f"{creation.id}-{outcome}", marks=marks)


EACH_CREATION_AND_OUTCOME = [
    _with_agent(creation, present) for creation in EACH_CREATION for present in (True, False)
]


@pytest.mark.parametrize("path, refusal, agent_present", EACH_CREATION_AND_OUTCOME)
@pytest.mark.parametrize(
    "before", [PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_DISABLE], ids=["enabled", "disabled"]
)
def test_the_callers_cancelability_comes_back_as_it_was(
    run_python, fake_libc, probe, path, refusal, agent_present, before
):
    if not agent_present:
        probe.agent.unlink()
    env = fake_libc.env(PATHS[path], vfork_errno=refusal or "")
    result = run_python(
        CANCELABILITY_AROUND_A_CALL.format(before=before), env=env, cwd=probe.work
    ).json()
    if agent_present:
        assert (result["call"], result["statuses"]) == (None, [0])
        probe.wait(reap=False)
    else:
        assert result["call"] == ["RuntimeError", [launch_failure(errno.ENOENT)]]
    assert result["after"] == before


# A process forked without exec during the call keeps a copy of the
# channel's child end until the caller releases it after the call, or until
# it gives up (exit status 3). A caller that waited for every copy of that
# end to close would return only once it gave up.
STRANGER_HOLDS_THE_CHANNEL = """
release_read, release_write = os.pipe()
os.environ["VELMORA_TEST_HOLD_CHANNEL"] = "%d,%d,%d" % (release_read, release_write, {seconds})
call = outcome("x")
del os.environ["VELMORA_TEST_HOLD_CHANNEL"]
os.close(release_write)
emit(call=call, statuses=sorted(reap_all()))
"""
# Only a bound for a caller that waits: one that does not is done long before.
STRANGER_GIVES_UP = 30


@SHARED_MEMORY_CHILD.mark
@needs_fork_path
def test_a_strangers_copy_of_the_channel_does_not_hold_the_caller(run_python, fake_libc, probe):
    env = fake_libc.env(FORK)
    run = run_python(
        STRANGER_HOLDS_THE_CHANNEL.format(seconds=STRANGER_GIVES_UP), env=env, cwd=probe.work
    )
    # The agent, and the stranger released by the caller after the call.
    assert run.json() == {"call": None, "statuses": [0, 0]}
    probe.wait(reap=False)
    assert fake_libc.calls().count("recv") == 0


# The caller handles the signal and watches its wakeup descriptor, as
# asyncio does. The child is held at its exec while the test reads its state
# and signals it alone.
SIGNAL_IN_THE_WINDOW = """
signo = {signo}
read_end, write_end = os.pipe()
os.set_blocking(read_end, False)
os.set_blocking(write_end, False)
signal.set_wakeup_fd(write_end)
handled = []
signal.signal(signo, lambda signo, frame: handled.append(signo))
call = outcome("x")
for _ in range(100):  # a pending Python handler runs between bytecodes
    pass
try:
    woken = list(os.read(read_end, 64))
except BlockingIOError:
    woken = []
with open("/proc/self/status") as status:
    blocked = next(line.split()[1] for line in status if line.startswith("SigBlk:"))
emit(call=call, handled=handled, woken=woken, blocked=blocked, statuses=reap_all())
"""


def _wait_for(path: Path, process: subprocess.Popen) -> None:
    deadline = time.monotonic() + RECORD_TIMEOUT
    while not path.exists():
        if process.poll() is not None or time.monotonic() > deadline:
            process.kill()
            out, err = process.communicate()
            pytest.fail(f"the child never reached its exec:\n{out.decode()}{err.decode()}")
        time.sleep(0.005)


def _signal_state(pid: int) -> dict:
    """The kernel's signal sets of a process, as /proc shows them (hex)."""
    with open(f"/proc/{pid}/status") as status:
        fields = dict(line.split(":", 1) for line in status)
    return {name: fields[name].strip() for name in ("SigBlk", "SigCgt")}


# From the first to the last, the signals a caller may catch: the ones
# that end a process by default, so that the child's death shows the
# handler is gone.
SIGNALS = [
    pytest.param(signal.SIGHUP, id="SIGHUP"),
    pytest.param(signal.SIGUSR1, id="SIGUSR1"),
    pytest.param(signal.SIGRTMIN, id="SIGRTMIN"),
    pytest.param(
        signal.SIGRTMAX,
        id="SIGRTMAX",
        marks=LAST_REALTIME_SIGNAL.mark,
    ),
]


# posix_spawnp's child calls the C library's own exec, which no preload can
# hold; its signal handling is the C library's.
@needs_fork_path
@pytest.mark.parametrize("signo", SIGNALS)
@pytest.mark.parametrize("refusal", EACH_CHILD)
def test_no_handler_of_the_caller_runs_in_the_child(
    fake_libc, probe, pause_at_exec, tmp_path, signo, refusal
):
    pid_file = tmp_path / "child.pid"
    release = tmp_path / "release"
    env = pause_at_exec.env(fake_libc.env(FORK), pid_file, release)
    if refusal is not None:
        env["VELMORA_TEST_VFORK_ERRNO"] = str(refusal)
    process = subprocess.Popen(
        python_command("-c", SNIPPET_PRELUDE + SIGNAL_IN_THE_WINDOW.format(signo=int(signo))),
        env=env,
        cwd=probe.work,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    _wait_for(pid_file, process)
    child = int(pid_file.read_text())
    assert child != process.pid
    held = _signal_state(child)
    os.kill(child, signo)
    release.touch()
    out, err = process.communicate(timeout=SUBPROCESS_TIMEOUT)
    assert process.returncode == 0, without_emulator_reports(err).decode()
    result = json.loads(out.decode().splitlines()[-1])

    # The signal found the child with the signal at its default, which ended
    # it before its exec; the caller's handler did not run there, so nothing
    # reached the caller's wakeup descriptor, and the call returned as usual.
    assert result["call"] is None
    assert result["handled"] == []
    assert result["woken"] == []
    [status] = result["statuses"]
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signo
    # The agent was there to run; the signal came first.
    assert probe.new_records() == []
    # Held at its exec, the child had no handler left and the caller's mask
    # back. Under qemu-user /proc shows the emulator's own handlers.
    if not EMULATED:
        assert held == {"SigBlk": result["blocked"], "SigCgt": "0" * 16}


@pytest.fixture(scope="module")
def signal_recorder(tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("signal-recorder")
    return build_preload(HELPERS_SOURCE / "record_child_signals.c", out)


# The caller catches, ignores and blocks signals from the first to the last,
# then reports its own sets as the kernel has them, 32 and 33 included.
CALLER_SIGNALS = """
for signo in (signal.SIGHUP, signal.SIGUSR1, signal.SIGRTMIN, signal.SIGRTMAX):
    signal.signal(signo, lambda *_: None)
signal.signal(signal.SIGUSR2, signal.SIG_IGN)
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM, signal.SIGRTMIN + 1])
with open("/proc/self/status") as status:
    sets = dict(line.split(":") for line in status if line.startswith(("SigBlk", "SigCgt")))
sets = {name: int(value, 16) for name, value in sets.items()}
emit(call=outcome("x"), caught=sets["SigCgt"], blocked=sets["SigBlk"], statuses=reap_all())
"""
# Every signal the kernel lets a thread block: all but SIGKILL and SIGSTOP.
ALL_BLOCKED = ((1 << 64) - 1) & ~(1 << (signal.SIGKILL - 1)) & ~(1 << (signal.SIGSTOP - 1))


@needs_fork_path
@SIGNALS_32_AND_33.mark
@pytest.mark.parametrize("refusal", EACH_CHILD)
def test_every_signal_stays_blocked_until_the_handlers_are_reset(
    run_python, fake_libc, probe, signal_recorder, tmp_path, refusal
):
    log = tmp_path / "signals.log"
    env = fake_libc.env(FORK, vfork_errno=refusal or "")
    env["LD_PRELOAD"] = f"{env['LD_PRELOAD']} {signal_recorder}"
    env["VELMORA_TEST_SIGNAL_LOG"] = str(log)
    result = run_python(CALLER_SIGNALS, env=env, cwd=probe.work).json()
    assert (result["call"], result["statuses"]) == (None, [0])
    probe.wait()
    events = [line.split() for line in log.read_text().splitlines()]
    assert events, "the child changed no signal state through syscall(): see the recorder"

    def blocked(event):
        return int(event[-1].split("=")[1], 16) if event[0] != "exec" else None

    # From its creation (the first event) to the restoring of the mask,
    # every signal stays blocked, glibc's own 32 and 33 included...
    restore = [i for i, event in enumerate(events) if event[0] == "sigprocmask"]
    assert len(restore) == 1, events
    window = events[: restore[0] + 1]
    assert [e for e in window if blocked(e) != ALL_BLOCKED] == []
    # ...and no handler is reset after it.
    assert [e[0] for e in events[restore[0] + 1 :]] == ["exec"]
    # Each caught signal went back to its default, and SIGPIPE with them.
    reset = {int(e[1]) for e in window if e[0] == "sigaction" and e[2] == "set"}
    caught = {signo for signo in range(1, 65) if result["caught"] >> (signo - 1) & 1}
    assert reset == caught | {signal.SIGPIPE}
    # At the exec: the caller's mask and no handler.
    [exec_event] = events[-1:]
    fields = dict(field.split("=") for field in exec_event[1:])
    assert int(fields["blocked"], 16) == result["blocked"]
    assert int(fields["caught"], 16) == 0


# The descriptors and the mappings of the caller, after a few calls and
# after 500 more: a call must leave neither behind.
MANY_CALLS = """
import gc

def sizes():
    gc.collect()
    with open("/proc/self/maps") as maps:
        spans = [line.split()[0].split("-") for line in maps]
    return [len(open_fds()), len(spans), sum(int(end, 16) - int(start, 16) for start, end in spans)]

def calls(count):
    outcomes = set()
    for _ in range(count):
        outcomes.add(repr(outcome("x")))
        reap_all()
    return sorted(outcomes)

warm = calls(20)
before = sizes()
made = calls(500)
emit(outcomes=warm + made, before=before, after=sizes())
"""


@needs_fork_path
@pytest.mark.parametrize("agent_present", [True, False], ids=["exec succeeds", "exec fails"])
@pytest.mark.parametrize("refusal", EACH_CHILD)
def test_nothing_grows_over_many_calls(
    run_python, fake_libc, quick_agent, no_agent, refusal, agent_present
):
    env = fake_libc.env(FORK, vfork_errno=refusal or "")
    env["VELMORA_TEST_CALL_LOG"] = None
    cwd = quick_agent if agent_present else no_agent
    result = run_python(MANY_CALLS, env=env, cwd=cwd).json()
    expected = "None" if agent_present else repr(["RuntimeError", [launch_failure(2)]])
    assert result["outcomes"] == [expected] * 2
    names = ["descriptors", "mappings"]
    assert dict(zip(names, result["after"])) == dict(zip(names, result["before"]))
    # The interpreter's own heap may grow a little meanwhile (by up to 0.75 MB
    # on PyPy); a mapping kept by each call, even one page of it, would grow
    # it by 500 pages.
    assert result["after"][2] - result["before"][2] < 500 * mmap.PAGESIZE


# One call from the caller's thread (the main thread or a worker), then what
# that thread does next: CHECK runs in it and its value is reported. Python
# runs the signal handler in the main thread.
AFTER_A_CALL = """
import queue, threading, time
handled = []
signal.signal(signal.SIGUSR1, lambda signo, frame: handled.append(signo))

def attempt(action):
    try:
        action()
    except OSError as error:
        return type(error).__name__
    return None

# Threads that were there before the call: one takes jobs, two only wait.
jobs = queue.Queue()
def take_jobs():
    while True:
        job, box = jobs.get()
        box.put(attempt(job))
threading.Thread(target=take_jobs, daemon=True).start()
for _ in range(2):
    threading.Thread(target=threading.Event().wait, daemon=True).start()

def on_thread_from_before(action):
    box = queue.Queue()
    jobs.put((action, box))
    return box.get()

def on_new_thread(action):
    box = queue.Queue()
    thread = threading.Thread(target=lambda: box.put(attempt(action)))
    thread.start()
    thread.join()
    return box.get()

# "handled" once the handler has run, else the error that sending raised.
def delivered(error):
    deadline = time.monotonic() + 30
    while not error and not handled and time.monotonic() < deadline:
        time.sleep(0.001)
    return error or ("handled" if handled else "not handled")

def uids():
    found = set()
    for task in os.listdir("/proc/self/task"):
        with open("/proc/self/task/%s/status" % task) as status:
            found |= {{line.split()[1] for line in status if line.startswith("Uid:")}}
    return sorted(found)

# A failed start whose child cannot be reaped: an internal fault.
def fatal_error():
    if os.path.exists("../target/release/agent"):
        os.unlink("../target/release/agent")
    os.environ["VELMORA_TEST_WAITPID"] = "einval"
    outcome("y")

def in_caller():
    global caller
    caller = threading.get_ident()
    first = outcome("x")
    print("called", flush=True)
    return first, {check}

if {in_worker}:
    box = queue.Queue()
    worker = threading.Thread(target=lambda: box.put(in_caller()))
    worker.start()
    while worker.is_alive():  # the handler runs between these
        worker.join(0.01)
    first, value = box.get()
else:
    first, value = in_caller()
reap_all()
emit(first=first, value=value)
"""

USR1 = "signal.SIGUSR1"
setuid_marks = (
    pytest.mark.skipif(os.geteuid() != 0, reason="changing the uid needs root"),
    SETUID_ACROSS_THREADS.mark,
)

# What the caller's thread does after the call, and what it must get. Before
# glibc 2.24 a child made by the clone() wrapper left the thread's cached pid
# and tid at -1 for good: the signals then fail with EINVAL or ESRCH, setuid
# leaves the other threads as they were, and abort ends by SIGSEGV.
AFTERWARDS = [
    pytest.param(
        f"delivered(attempt(lambda: signal.raise_signal({USR1})))",
        "handled",
        id="raise_signal in it",
    ),
    pytest.param(
        f"delivered(on_thread_from_before(lambda: signal.pthread_kill(caller, {USR1})))",
        "handled",
        id="pthread_kill to it from another thread",
    ),
    pytest.param(
        f"delivered(on_new_thread(lambda: signal.raise_signal({USR1})))",
        "handled",
        id="raise_signal in a thread it starts",
    ),
    pytest.param(
        "[os.setuid(65534), uids()][1]",
        ["65534"],
        id="setuid reaches every thread",
        marks=setuid_marks,
    ),
    pytest.param("os.abort()", -signal.SIGABRT, id="os.abort"),
    pytest.param("fatal_error()", -signal.SIGABRT, id="the module's fatal error"),
]


@needs_fork_path
@pytest.mark.parametrize("check, expected", AFTERWARDS)
@pytest.mark.parametrize("in_worker", [False, True], ids=["main thread", "worker thread"])
@pytest.mark.parametrize("agent_present", [True, False], ids=["agent started", "agent missing"])
def test_the_calling_thread_keeps_what_it_had(
    run_python, fake_libc, probe, check, expected, in_worker, agent_present
):
    if not agent_present:
        probe.agent.unlink()
    run = run_python(
        AFTER_A_CALL.format(check=check, in_worker=in_worker),
        env=fake_libc.env(FORK),
        cwd=probe.work,
    )
    if isinstance(expected, int):
        # The process ends here, as abort() ends it, after the call.
        assert run.stdout.splitlines() == ["called"]
        assert run.returncode == expected, run.stderr
    else:
        first = None if agent_present else ["RuntimeError", [launch_failure(2)]]
        assert run.json() == {"first": first, "value": expected}
