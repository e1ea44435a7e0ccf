"""Launches while an interval timer keeps interrupting the process.

Python installs its handlers without SA_RESTART, so every SIGALRM that lands
while the launcher blocks makes that call fail with EINTR.  Each call must
still give its own outcome, and nothing may be left behind.  SIGCHLD is left
at its default, ignored (the kernel then reaps every child itself) or handled
by a handler that reaps whatever has ended, as applications do: a failed child
must never reach that handler, because the launcher has reaped it already.
"""

from __future__ import annotations

import pytest

from .stress_support import (
    NUL_OUTCOME,
    assert_path_taken,
    each_path_with_failing_execs,
    failure,
    record_urls,
)

ROUNDS = 40

STORM = """
calls = {calls!r}
ticks = 0
reaped = []

def on_alarm(signo, frame):
    global ticks
    ticks += 1

def on_child(signo, frame):
    while True:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return
        reaped.append(status)

signal.signal(signal.SIGALRM, on_alarm)
sigchld = {sigchld!r}
if sigchld == "ignored":
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
elif sigchld == "reaping handler":
    signal.signal(signal.SIGCHLD, on_child)
before = open_fds()
signal.setitimer(signal.ITIMER_REAL, 1e-4, 1e-4)
outcomes = []
for cwd, url in calls:
    os.chdir(cwd)
    outcomes.append(outcome(url))
signal.setitimer(signal.ITIMER_REAL, 0, 0)
signal.signal(signal.SIGALRM, signal.SIG_IGN)
after = open_fds()
if sigchld == "reaping handler":
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
# With SIGCHLD ignored this waits for the agents still running, then finds
# that none is left to reap.
statuses = reaped + reap_all()
emit(outcomes=outcomes, ticks=ticks, fds_unchanged=after == before, statuses=statuses)
"""

SIGCHLD = ["default", "ignored", "reaping handler"]


@pytest.mark.parametrize("sigchld", SIGCHLD)
@each_path_with_failing_execs
def test_launches_under_a_signal_storm(
    run_python, fake_libc, path_env, creation_path, layouts, probe, sigchld
):
    cases = [
        (layouts.agent, None),
        (layouts.missing, failure(2)),
        (layouts.noexec, failure(13)),
        (layouts.agent, "nul"),
    ]
    calls, expected, started = [], [], []
    for round_number in range(ROUNDS):
        for number, (cwd, result) in enumerate(cases):
            url = f"storm-{round_number}-{number}"
            if result == "nul":
                url += "\0"
                result = NUL_OUTCOME
            calls.append((str(cwd), url))
            expected.append(result)
            if result is None:
                started.append(url.encode())

    report = run_python(STORM.format(calls=calls, sigchld=sigchld), env=path_env).json()

    assert report["outcomes"] == expected
    assert report["ticks"] > 0, "the timer never interrupted anything"
    assert report["fds_unchanged"]
    # Only the started agents were left to reap: every failed child was
    # reaped by the launcher itself, EINTR or not.
    if sigchld == "ignored":
        assert report["statuses"] == []
    else:
        assert len(report["statuses"]) == len(started)
        assert all(status == 0 for status in report["statuses"])
    assert sorted(record_urls(probe.wait(len(started)))) == sorted(started)
    assert probe.new_records() == []
    assert_path_taken(fake_libc, creation_path)
    if creation_path == "fork-and-exec":
        # Every failed start was reaped, interrupted or not. The caller
        # resumes only once its child has exec'd or exited, so the read of
        # the status channel and the reaping hardly wait, and the storm
        # seldom lands in them; their EINTR loops are driven deterministically
        # in test_creation_paths.py.
        made = fake_libc.calls()
        assert made.count("waitpid") >= 2 * ROUNDS


NESTED = """
class SlowKey(str):
    # Long enough to be interrupted several times while the module shows it.
    def __str__(self):
        total = 0
        for number in range(20000):
            total += number
        return "slow-" + str.__str__(self)

def call(*args, **kwargs):
    try:
        velmora.start_pipeline(*args, **kwargs)
    except TypeError as error:
        return error.args[0]

ticks = 0
started = 0
nested = []

# Every tenth tick, up to as many agents as the loop has rounds: where a
# launch outlasts ten ticks of the clock (a loaded machine, an emulator),
# each handler's launch would start the next one inside it, without end.
def on_alarm(signo, frame):
    global ticks, started
    ticks += 1
    if ticks % 10 == 0 and started < {rounds}:
        started += 1
        url = "nested-%d" % ticks
        nested.append((url, outcome(url)))

signal.signal(signal.SIGALRM, on_alarm)
before = open_fds()
signal.setitimer(signal.ITIMER_REAL, 1e-4, 1e-4)
outer = []
for number in range({rounds}):
    outer.append(call(**{{SlowKey("k%d" % number): "v"}}))
    outer.append(call("outer-%d" % number))
signal.setitimer(signal.ITIMER_REAL, 0, 0)
signal.signal(signal.SIGALRM, signal.SIG_IGN)
emit(outer=outer, nested=nested, fds_unchanged=open_fds() == before, statuses=reap_all())
"""


def test_handler_starts_agents_inside_a_call(run_python, path_env, probe):
    # The handler runs whenever Python code does, also in a key's __str__
    # while the module builds its message; the calls it makes there must
    # neither disturb the outer call nor be disturbed by it.
    report = run_python(NESTED.format(rounds=ROUNDS), env=path_env, cwd=probe.work).json()

    expected = []
    for number in range(ROUNDS):
        expected += [f"start_pipeline() got an unexpected keyword argument 'slow-k{number}'", None]
    assert report["outer"] == expected
    assert report["nested"], "the handler never started an agent"
    assert all(result is None for _, result in report["nested"])
    started = [f"outer-{n}".encode() for n in range(ROUNDS)]
    started += [url.encode() for url, _ in report["nested"]]
    assert report["fds_unchanged"]
    assert len(report["statuses"]) == len(started)
    assert sorted(record_urls(probe.wait(len(started)))) == sorted(started)
