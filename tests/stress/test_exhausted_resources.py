"""Launches with the process out of descriptors or processes, or without
standard input, output and error.

Each case runs in a fresh interpreter, which must report the failure as the
exact RuntimeError, keep nothing open, and go on launching once the resource
is back.
"""

from __future__ import annotations

import json

import pytest

from platforms import MUSL
from .stress_support import (
    NUL_OUTCOME,
    assert_path_taken,
    each_path_with_failing_execs,
    failure,
    record_urls,
)

DESCRIPTOR_LIMIT = """
import resource
# The limit must be the lowest free descriptor number: fill any gap first.
numbers = {{int(fd) for fd in open_fds()}}
fillers = [os.open(os.devnull, os.O_RDONLY) for n in range(max(numbers)) if n not in numbers]
before = open_fds()
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (len(before) + {spare}, hard))
limited = [outcome("limited-%d" % i) for i in range(3)]
resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
unchanged = open_fds() == before
after = outcome("after")
emit(limited=limited, after=after, fds_unchanged=unchanged, statuses=reap_all())
"""


@pytest.mark.parametrize("spare", [0, 1], ids=["no free descriptor", "one free descriptor"])
def test_descriptor_limit(run_python, fake_libc, path_env, creation_path, probe, spare):
    report = run_python(DESCRIPTOR_LIMIT.format(spare=spare), env=path_env, cwd=probe.work).json()

    if creation_path == "fork-and-exec" or MUSL:
        # The status channel needs two descriptors; so does the pipe through
        # which musl's posix_spawnp learns the exec's outcome.
        assert report["limited"] == [failure(24)] * 3
        started = [b"after"]
    else:
        # glibc's posix_spawnp needs no descriptor of its own.
        assert report["limited"] == [None] * 3
        started = [b"limited-0", b"limited-1", b"limited-2", b"after"]
    assert report["after"] is None
    assert report["fds_unchanged"]
    assert len(report["statuses"]) == len(started)
    # A probe started under the limit may lack the descriptors to write its
    # record; the one started after it must not.
    urls = record_urls(probe.wait(0))
    assert b"after" in urls and set(urls) <= set(started)


PROCESS_LIMIT = """
import resource
privileged = os.geteuid() == 0
before = open_fds()
soft, hard = resource.getrlimit(resource.RLIMIT_NPROC)
if privileged:
    # The limit does not bind root: run as nobody, keeping root as the saved
    # id to come back to.
    try:
        os.setresgid(65534, 65534, 0)
        os.setresuid(65534, 65534, 0)
    except PermissionError:
        emit(skip="cannot change user ids")
        sys.exit(0)
resource.setrlimit(resource.RLIMIT_NPROC, (0, hard))
limited = [outcome("limited-%d" % i) for i in range(3)]
resource.setrlimit(resource.RLIMIT_NPROC, (soft, hard))
if privileged:
    os.setresuid(0, 0, 0)
    os.setresgid(0, 0, 0)
unchanged = open_fds() == before
after = outcome("after")
emit(limited=limited, after=after, fds_unchanged=unchanged, statuses=reap_all())
"""


def test_process_limit(run_python, fake_libc, path_env, creation_path, probe):
    report = run_python(PROCESS_LIMIT, env=path_env, cwd=probe.work).json()
    if "skip" in report:
        pytest.skip(report["skip"])

    assert report["limited"] == [failure(11)] * 3
    assert report["after"] is None
    assert report["fds_unchanged"]
    assert len(report["statuses"]) == 1
    assert record_urls(probe.wait(1)) == [b"after"]
    assert probe.new_records() == []


WITHOUT_STDIO = """
results = os.open({results!r}, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
for fd in {closed!r}:
    os.close(fd)
before = open_fds()
inheritable = sorted(inheritable_fds())
outcomes = []
for cwd, url in {calls!r}:
    os.chdir(cwd)
    outcomes.append(outcome(url))
unchanged = open_fds() == before
report = dict(outcomes=outcomes, inheritable=inheritable, fds_unchanged=unchanged,
              statuses=reap_all())
os.write(results, json.dumps(report).encode())
os._exit(0)
"""


@pytest.mark.parametrize("closed", [(0, 1, 2), (1, 2), (0,)], ids=str)
@each_path_with_failing_execs
def test_standard_descriptors_closed(
    run_python, fake_libc, path_env, creation_path, layouts, probe, tmp_path, closed
):
    # With low numbers free, the status channel itself gets them.
    cases = [
        (layouts.agent, "started", None),
        (layouts.missing, "missing", failure(2)),
        (layouts.noexec, "noexec", failure(13)),
        (layouts.agent, "nul\0", NUL_OUTCOME),
    ]
    calls = [(str(cwd), f"{name}-{n}") for n in range(3) for cwd, name, _ in cases]
    expected = [result for n in range(3) for _, _, result in cases]
    results = tmp_path / "results.json"

    run = run_python(
        WITHOUT_STDIO.format(results=str(results), calls=calls, closed=closed), env=path_env
    )
    assert run.returncode == 0 and run.stderr == ""
    report = json.loads(results.read_text())

    assert report["outcomes"] == expected
    assert report["fds_unchanged"]
    assert len(report["statuses"]) == 3
    records = probe.wait(3)
    assert sorted(record_urls(records)) == [b"started-0", b"started-1", b"started-2"]
    for record in records:
        # Exactly what the interpreter had open to pass on: the launcher's
        # channel must not have become one of the agent's standard streams.
        assert set(record.fds) == {int(fd) for fd in report["inheritable"]}
        assert not set(record.fds) & set(closed)
    assert_path_taken(fake_libc, creation_path)
