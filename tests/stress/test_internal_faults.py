"""Faults that only exhausted memory or a broken C library can cause.

helpers/fault_injection.c, preloaded, refuses the module's own allocations
one at a time (the N-th that the module asks for, for every N a call makes)
or makes strerror_r fail.  Each time the process must end with SIGABRT,
having written exactly one report line to standard error and nothing else,
and the call must never return into Python.

The one exception is a message that shows text of the caller's choosing (a
keyword's name, a type's name), which is as large as the caller likes: a
refused allocation for it fails the call with MemoryError, or is made good
by asking for no more than the text needs, and the process goes on.
"""

from __future__ import annotations

import signal

import pytest

from sanitizers import not_sanitized
from emulation import needs_spawn_exec_report
from platforms import PATH_MARKS, PATH_VERSIONS, SPAWN_PATH, needs_cpython
from .stress_support import each_path_with_failing_execs

REPORT = "velmora: fatal error: {}\n"

# Run with prelude=False: the import is part of what is watched.
SCENARIO = """
import os, sys
import velmora

class RaisingStr(str):
    def __str__(self):
        raise ValueError("no text")

sys.unraisablehook = lambda report: None
with open(os.environ["VELMORA_FAULT_LOG"], "a") as log:
    log.write("imported\\n")
fault_at = os.environ.get("STRESS_FAULT_AT")
if fault_at:
    # Counting starts here, so the import's own allocation is left alone.
    os.environ["VELMORA_FAULT_ALLOC_NTH"] = fault_at
print("ready", flush=True)
try:
    velmora.start_pipeline({call})
except (TypeError, RuntimeError, UnicodeEncodeError):
    pass
except MemoryError:
    print("MemoryError", flush=True)
print("done", flush=True)
"""

LAUNCHES = {
    "started": ("agent", '"localhost:9092"'),
    "started with a long URL": ("agent", '"k" * 100000'),
    "agent missing": ("missing", '"localhost:9092"'),
    "agent not executable": ("noexec", '"localhost:9092"'),
    "nul character": ("agent", '"a\\0b"'),
}
BINDINGS = {
    "keyword": '**{"kafka_url": "localhost:9092"}',
    "too many positional": '"a", "b"',
    "unexpected keyword": '**{"url": "x"}',
    "unprintable keyword": '**{RaisingStr("k"): "x"}',
    "surrogate keyword": '**{"\\udc80": "x"}',
    "keyword not str": "**{1: 2}",
    "multiple values": '"a", kafka_url="b"',
    "missing": "",
    "not str": "5",
    "long type name": 'type("T" * 5000, (), {})()',
}
# The binding failures whose message shows the caller's text.
SHOWS_CALLER_TEXT = {
    "unexpected keyword",
    "unprintable keyword",
    "surrogate keyword",
    "keyword not str",
    "not str",
    "long type name",
}


refuses_allocations = not_sanitized(
    "AddressSanitizer's malloc comes first in the preload order, so the fault library "
    "never sees the module's allocations to refuse them"
)


def read_log(path):
    return path.read_text().splitlines() if path.exists() else []


def module_allocations(lines):
    """The module's allocations after the import, as logged."""
    after_import = lines[lines.index("imported") + 1 :]
    return [line for line in after_import if line.startswith("module ")]


def env_for(fake_libc, fault_library, log, version, **extra):
    env = fake_libc.env(version)
    env["LD_PRELOAD"] = f"{env['LD_PRELOAD']} {fault_library}"
    env["VELMORA_TEST_CALL_LOG"] = None
    env["VELMORA_FAULT_LOG"] = str(log)
    env.update(extra)
    return env


def each_allocation_fails(run_python, env, log, code, cwd, allocates=True, caller_text=False):
    """Runs ``code`` once cleanly, then once per allocation it made, refusing it.

    ``allocates=False``: the call must make no allocation of the module's own.
    ``caller_text=True``: every allocation is for a message of the caller's
    text, whose refusal the call survives.
    """
    clean = run_python(code, env=env, cwd=cwd, prelude=False)
    assert (clean.returncode, clean.stdout, clean.stderr) == (0, "ready\ndone\n", "")
    lines = read_log(log)
    # A child between fork and exec allocates nothing: no lock of the
    # parent's heap may be taken there.
    assert [line for line in lines if line.startswith("child ")] == []
    count = len(module_allocations(lines))
    if not allocates:
        assert count == 0, module_allocations(lines)
        return
    assert count > 0, "the call allocated nothing: nothing to refuse"

    for fault_at in range(1, count + 1):
        log.unlink()
        run = run_python(
            code, env={**env, "STRESS_FAULT_AT": str(fault_at)}, cwd=cwd, prelude=False
        )
        [refused] = [line for line in read_log(log) if line.startswith("refuse ")]
        size = int(refused.split()[2])
        if caller_text:
            assert (run.returncode, run.stderr) == (0, ""), (fault_at, run)
            assert run.stdout in ("ready\nMemoryError\ndone\n", "ready\ndone\n"), run
            continue
        assert run.returncode == -signal.SIGABRT, (fault_at, run)
        assert run.stdout == "ready\n"
        assert run.stderr == REPORT.format(f"memory allocation of {size} bytes failed")
        assert not [line for line in read_log(log) if line.startswith("child ")]


@refuses_allocations
@pytest.mark.parametrize(
    "creation_path, scenario",
    [
        # A failed launch allocates its message, which it has only where the
        # failure is reported.
        pytest.param(
            path,
            name,
            id=f"{path}-{name}",
            marks=(
                *PATH_MARKS[path],
                *((needs_spawn_exec_report,) if path == SPAWN_PATH and place != "agent" else ()),
            ),
        )
        for path in PATH_VERSIONS
        for name, (place, _) in LAUNCHES.items()
    ],
    indirect=["creation_path"],
)
def test_each_allocation_of_a_launch_fails(
    run_python, fake_libc, fault_library, layouts, creation_path, tmp_path, scenario
):
    place, call = LAUNCHES[scenario]
    log = tmp_path / "faults.log"
    env = env_for(fake_libc, fault_library, log, PATH_VERSIONS[creation_path])
    # A start passes exec the UTF-8 bytes that the interpreter made of the
    # URL: nothing of the module's own is allocated, whatever the URL's size.
    each_allocation_fails(
        run_python,
        env,
        log,
        SCENARIO.format(call=call),
        getattr(layouts, place),
        allocates=not scenario.startswith("started"),
    )


@refuses_allocations
@pytest.mark.parametrize(
    "scenario",
    [
        pytest.param(
            name,
            marks=needs_cpython("passing a ** call's keys that are not str on to a C function")
            if name == "keyword not str"
            # The only one bound without fault: it ends in the failed launch.
            else needs_spawn_exec_report
            if name == "keyword"
            else (),
        )
        for name in BINDINGS
    ],
)
def test_each_allocation_of_a_binding_failure_fails(
    run_python, fake_libc, fault_library, layouts, tmp_path, scenario
):
    log = tmp_path / "faults.log"
    env = env_for(fake_libc, fault_library, log, PATH_VERSIONS["posix_spawnp"])
    each_allocation_fails(
        run_python,
        env,
        log,
        SCENARIO.format(call=BINDINGS[scenario]),
        layouts.missing,
        caller_text=scenario in SHOWS_CALLER_TEXT,
    )


# Text of the caller's long enough (5,000 bytes) that every buffer holding it
# grows past what it needs by doubling; the call prints whether its TypeError
# showed the text whole.
WHOLE_MESSAGE = """
import os
import velmora

with open(os.environ["VELMORA_FAULT_LOG"], "a") as log:
    log.write("imported\\n")
fault_at = os.environ.get("STRESS_FAULT_AT")
if fault_at:
    os.environ["VELMORA_FAULT_ALLOC_NTH"] = fault_at
try:
    velmora.start_pipeline({call})
except BaseException as error:
    print(type(error).__name__, error.args == ({message!r},), flush=True)
"""
LONG_CALLER_TEXTS = {
    "long keyword name": (
        '**{"k" * 5000: "x"}',
        "start_pipeline() got an unexpected keyword argument '" + "k" * 5000 + "'",
    ),
    "long type name": (
        'type("T" * 5000, (), {})()',
        "argument 'kafka_url': '" + "T" * 5000 + "' object cannot be converted to 'str'",
    ),
}


@refuses_allocations
@pytest.mark.parametrize(
    "call, message", list(LONG_CALLER_TEXTS.values()), ids=list(LONG_CALLER_TEXTS)
)
def test_one_refused_allocation_of_a_long_message_is_made_good(
    run_python, fake_libc, fault_library, layouts, tmp_path, call, message
):
    # Where a buffer's doubling is refused, exactly what the text needs is
    # asked for, and given.
    log = tmp_path / "faults.log"
    env = env_for(fake_libc, fault_library, log, PATH_VERSIONS["posix_spawnp"])
    code = WHOLE_MESSAGE.format(call=call, message=message)
    clean = run_python(code, env=env, cwd=layouts.missing, prelude=False)
    assert (clean.returncode, clean.stdout, clean.stderr) == (0, "TypeError True\n", "")
    count = len(module_allocations(read_log(log)))
    assert count > 0
    not_made_good = {}
    for fault_at in range(1, count + 1):
        log.unlink()
        run = run_python(
            code, env={**env, "STRESS_FAULT_AT": str(fault_at)}, cwd=layouts.missing, prelude=False
        )
        [refused] = [line for line in read_log(log) if line.startswith("refuse ")]
        if (run.returncode, run.stdout, run.stderr) != (0, "TypeError True\n", ""):
            not_made_good[fault_at] = (refused, run)
    assert not_made_good == {}


IMPORT = """
print("ready", flush=True)
import velmora
print("done", flush=True)
"""


@refuses_allocations
def test_allocation_at_import_fails(run_python, fake_libc, fault_library, tmp_path):
    log = tmp_path / "faults.log"
    env = env_for(fake_libc, fault_library, log, None, VELMORA_FAULT_ALLOC_NTH="1")
    run = run_python(IMPORT, env=env, prelude=False)
    [refused] = [line for line in read_log(log) if line.startswith("refuse ")]
    size = int(refused.split()[2])
    assert run.returncode == -signal.SIGABRT
    assert run.stdout == "ready\n"
    assert run.stderr == REPORT.format(f"memory allocation of {size} bytes failed")


@each_path_with_failing_execs
def test_error_text_that_cannot_be_built(
    run_python, fake_libc, fault_library, layouts, creation_path, tmp_path
):
    log = tmp_path / "faults.log"
    env = env_for(
        fake_libc, fault_library, log, PATH_VERSIONS[creation_path], VELMORA_FAULT_STRERROR="1"
    )
    run = run_python(
        SCENARIO.format(call='"localhost:9092"'), env=env, cwd=layouts.missing, prelude=False
    )
    assert run.returncode == -signal.SIGABRT
    assert run.stdout == "ready\n"
    assert run.stderr == REPORT.format("strerror_r could not describe an error number")
