"""What other Python threads may do while a call creates the agent's process.

With the GIL, the call holds the interpreter lock from the audit hook's return
to the agent's exec, so every other thread waits for it. A free-threaded
CPython has no such lock: the other threads run on, and can change the
environment or the working directory in the middle of a launch.

The child is held at its exec (helpers/pause_at_exec.c) until a file
appears, and another thread of the caller is the one that would make it.
"""

from __future__ import annotations

import json
import os
import subprocess
import time
from pathlib import Path

import pytest

from conftest import RECORD_TIMEOUT, SNIPPET_PRELUDE, SUBPROCESS_TIMEOUT
from emulation import python_command, without_emulator_reports
from platforms import FORK_PATH, FREE_THREADED, needs_fork_path
from test_creation_paths import PATHS

# helpers/pause_at_exec.c lets the child go on by itself after this long.
HELD_AT_MOST = 30.0
# Where the other thread can run: well inside that, so that a release seen
# in time came from the thread while the child was still held.
WAITED_WITHOUT_THE_LOCK = HELD_AT_MOST / 2
# Where it cannot: long enough for a thread that could run to have run many
# times over.
WAITED_WITH_THE_LOCK = 1.0

# The other thread changes the environment as soon as it sees the child held,
# then lets the child go on; where it cannot run, the test lets the child go.
# Only the order matters: a thread kept off by the lock runs as soon as the
# call returns, so no time taken in the caller could tell the two apart.
DURING_A_LAUNCH = """
import threading, time
held, release = {held!r}, {release!r}

def change_during_the_launch():
    while not os.path.exists(held):
        time.sleep(0.001)
    os.environ["VELMORA_CHANGED"] = "during the launch"
    open(release, "w").close()

other = threading.Thread(target=change_during_the_launch)
other.start()
call = outcome("x")
other.join()
emit(call=call, statuses=reap_all())
"""


def _wait_for(path: Path, process: subprocess.Popen, seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while not path.exists():
        if process.poll() is not None:
            out, err = process.communicate()
            pytest.fail(f"the caller ended before its child was let go:\n{out!r}\n{err!r}")
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


# posix_spawnp's child calls the C library's own exec, which no preload can
# hold; both paths hold the lock alike.
@needs_fork_path
def test_other_threads_run_during_a_launch_only_without_the_gil(
    fake_libc, probe, pause_at_exec, tmp_path
):
    held = tmp_path / "child.pid"
    release = tmp_path / "release"
    env = pause_at_exec.env(fake_libc.env(PATHS[FORK_PATH]), held, release)
    script = DURING_A_LAUNCH.format(held=str(held), release=str(release))
    process = subprocess.Popen(
        python_command("-c", SNIPPET_PRELUDE + script),
        env=env,
        cwd=probe.work,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    try:
        assert _wait_for(held, process, RECORD_TIMEOUT), "the child never reached its exec"
        waited = WAITED_WITHOUT_THE_LOCK if FREE_THREADED else WAITED_WITH_THE_LOCK
        released_by_the_other_thread = _wait_for(release, process, waited)
        if not released_by_the_other_thread:
            release.touch()
        out, err = process.communicate(timeout=SUBPROCESS_TIMEOUT)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == 0, without_emulator_reports(err).decode()
    result = json.loads(out.decode().splitlines()[-1])

    assert result["call"] is None
    assert released_by_the_other_thread is FREE_THREADED
    [record] = probe.wait()
    assert [os.WEXITSTATUS(status) for status in result["statuses"]] == [0]
    assert record.argv[1:] == [b"--kafka-url", b"x"]
