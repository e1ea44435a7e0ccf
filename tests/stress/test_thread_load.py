"""Many Python threads starting agents at once.

The launcher holds the interpreter lock throughout, so the calls take turns;
what must hold is that each agent gets its own URL, that no agent inherits a
status channel (its own or another call's) and that nothing stays open.  A
second thread keeps moving the agent away and back, so that successful and
failed starts (with their reaping on the fork-and-exec path) interleave, and
others make calls that run Python code inside the module (a key's __str__),
where the interpreter lets the other threads in.
"""

from __future__ import annotations

from .stress_support import (
    NUL_OUTCOME,
    assert_path_taken,
    each_path_with_failing_execs,
    failure,
    record_urls,
)

THREADS = 8
CALLS_PER_THREAD = 15
BINDING_THREADS = 3

LOAD = """
import threading
sys.setswitchinterval(1e-5)
agent = os.path.abspath("../target/release/agent")
inheritable = sorted(inheritable_fds())
before = open_fds()
barrier = threading.Barrier({threads} + {binding_threads} + 1)
done = threading.Event()
outcomes = {{}}
messages = {{}}

class SlowKey(str):
    def __str__(self):
        total = 0
        for number in range(5000):
            total += number
        return "slow-" + str.__str__(self)

def bind_badly(thread):
    barrier.wait()
    for number in range({calls}):
        key = "b%d-%d" % (thread, number)
        try:
            velmora.start_pipeline(**{{SlowKey(key): "v"}})
        except TypeError as error:
            messages[key] = error.args[0]

def start_agents(thread):
    barrier.wait()
    for number in range({calls}):
        url = "thread-%d-%d" % (thread, number)
        if number % 5 == 4:
            url += "\\0"
        outcomes[url] = outcome(url)

def move_agent():
    barrier.wait()
    while not done.is_set():
        os.rename(agent, agent + ".away")
        os.rename(agent + ".away", agent)

workers = [threading.Thread(target=start_agents, args=(t,)) for t in range({threads})]
workers += [threading.Thread(target=bind_badly, args=(t,)) for t in range({binding_threads})]
mover = threading.Thread(target=move_agent)
for thread in workers + [mover]:
    thread.start()
for thread in workers:
    thread.join()
done.set()
mover.join()
emit(outcomes=outcomes, messages=messages, inheritable=inheritable,
     fds_unchanged=open_fds() == before, statuses=reap_all())
"""


@each_path_with_failing_execs
def test_threads_start_agents_at_once(run_python, fake_libc, path_env, creation_path, probe):
    report = run_python(
        LOAD.format(threads=THREADS, binding_threads=BINDING_THREADS, calls=CALLS_PER_THREAD),
        env=path_env,
        cwd=probe.work,
    ).json()

    assert report["messages"] == {
        key: f"start_pipeline() got an unexpected keyword argument 'slow-{key}'"
        for key in (f"b{t}-{n}" for t in range(BINDING_THREADS) for n in range(CALLS_PER_THREAD))
    }

    outcomes = report["outcomes"]
    assert len(outcomes) == THREADS * CALLS_PER_THREAD
    started = []
    for url, result in outcomes.items():
        if "\0" in url:
            assert result == NUL_OUTCOME, url
        else:
            assert result in (None, failure(2)), url
            if result is None:
                started.append(url.encode())
    assert started, "no agent started at all"
    # Only agents were left to reap, each having run to its normal end: no
    # child whose exec failed.
    assert len(report["statuses"]) == len(started)
    assert all(status == 0 for status in report["statuses"])

    records = probe.wait(len(started))
    assert sorted(record_urls(records)) == sorted(started)
    assert probe.new_records() == []
    inheritable = {int(fd) for fd in report["inheritable"]}
    for record in records:
        assert set(record.fds) <= inheritable, record.fds
        assert not any(target.startswith("socket:") for target in record.fds.values())
    assert report["fds_unchanged"]
    assert_path_taken(fake_libc, creation_path)
