"""What creating the agent's process asks of the caller.

Neither path copies the caller: the fork-and-exec path clones a child that
borrows the caller's memory until its exec, as posix_spawnp's child does.
So a caller too large to be copied still starts agents, and no handler of
the caller's runs in the child, whatever signal reaches it before its exec.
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

from conftest import HELPERS_SOURCE, RECORD_TIMEOUT, SNIPPET_PRELUDE, SUBPROCESS_TIMEOUT
from emulation import EMULATED, build_preload, python_command, without_emulator_reports
from platforms import forces_fork_path

FORK = "2.23"
SPAWN = "2.24"
EACH_PATH = [
    pytest.param(FORK, id="fork-and-exec", marks=forces_fork_path),
    pytest.param(SPAWN, id="posix_spawnp"),
]

not_emulated = pytest.mark.skipif(
    EMULATED, reason="qemu-user makes every CLONE_VM|CLONE_VFORK clone a plain fork"
)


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


@not_emulated
@pytest.mark.parametrize("version", EACH_PATH)
def test_a_caller_too_large_to_copy_starts_agents(run_python, fake_libc, probe, version):
    half = -(-_memory_and_swap() * 3 // 5 // mmap.PAGESIZE) * mmap.PAGESIZE
    result = run_python(
        LARGE_CALLER.format(half=half), env=fake_libc.env(version), cwd=probe.work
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


# The caller handles SIGUSR1 and watches its wakeup descriptor, as asyncio
# does. The child is held at its exec while the test signals it alone.
SIGNAL_IN_THE_WINDOW = """
read_end, write_end = os.pipe()
os.set_blocking(read_end, False)
os.set_blocking(write_end, False)
signal.set_wakeup_fd(write_end)
handled = []
signal.signal(signal.SIGUSR1, lambda signo, frame: handled.append(signo))
call = outcome("x")
for _ in range(100):  # a pending Python handler runs between bytecodes
    pass
try:
    woken = list(os.read(read_end, 64))
except BlockingIOError:
    woken = []
emit(call=call, handled=handled, woken=woken, statuses=reap_all())
"""


@pytest.fixture(scope="module")
def pause_at_exec(tmp_path_factory) -> Path:
    return build_preload(HELPERS_SOURCE / "pause_at_exec.c", tmp_path_factory.mktemp("pause"))


def _wait_for(path: Path, process: subprocess.Popen) -> None:
    deadline = time.monotonic() + RECORD_TIMEOUT
    while not path.exists():
        if process.poll() is not None or time.monotonic() > deadline:
            process.kill()
            out, err = process.communicate()
            pytest.fail(f"the child never reached its exec:\n{out.decode()}{err.decode()}")
        time.sleep(0.005)


# posix_spawnp's child calls the C library's own exec, which no preload can
# hold; its signal handling is the C library's.
@forces_fork_path
@pytest.mark.parametrize("clone", ["clone", "fork where the clone is refused"])
def test_no_handler_of_the_caller_runs_in_the_child(
    fake_libc, probe, pause_at_exec, tmp_path, clone
):
    pid_file = tmp_path / "child.pid"
    release = tmp_path / "release"
    env = {
        **os.environ,
        **{k: str(v) for k, v in fake_libc.env(FORK).items()},
        "VELMORA_TEST_PAUSE_PID_FILE": str(pid_file),
        "VELMORA_TEST_PAUSE_RELEASE": str(release),
    }
    env["LD_PRELOAD"] = f"{env['LD_PRELOAD']} {pause_at_exec}"
    if clone != "clone":
        env["VELMORA_TEST_CLONE_ERRNO"] = str(errno.ENOSYS)
    process = subprocess.Popen(
        python_command("-c", SNIPPET_PRELUDE + SIGNAL_IN_THE_WINDOW),
        env=env,
        cwd=probe.work,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    _wait_for(pid_file, process)
    child = int(pid_file.read_text())
    assert child != process.pid
    os.kill(child, signal.SIGUSR1)
    release.touch()
    out, err = process.communicate(timeout=SUBPROCESS_TIMEOUT)
    assert process.returncode == 0, without_emulator_reports(err).decode()
    result = json.loads(out.decode().splitlines()[-1])

    # The signal found the child with SIGUSR1 at its default, which ended it
    # before its exec; the caller's handler did not run there, so nothing
    # reached the caller's wakeup descriptor, and the call returned as usual.
    assert result["call"] is None
    assert result["handled"] == []
    assert result["woken"] == []
    [status] = result["statuses"]
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGUSR1
    # The agent was there to run; the signal came first.
    assert probe.new_records() == []
