"""The audit event that each launch raises, as audit hooks see it.

A hook, once added, stays for the life of the interpreter, so every case
runs in a fresh one, on each creation path where the path matters.
"""

from __future__ import annotations

import shutil
import sys

import pytest

from conftest import AGENT_PATH, NUL_FAILURE, SNIPPET_PRELUDE
from platforms import CPYTHON, needs_cpython
from test_creation_paths import EACH_PATH, PATHS

PROGRAM = AGENT_PATH.decode()

# Records the module's events, and refuses them when told to.
HOOK = """
events = []
refusal = PermissionError("no agents from here")

def hook(event, args):
    if event == "velmora.start_pipeline":
        types = [type(a).__name__ for a in (args[0], *args[1])]
        events.append([args, type(args[1]).__name__, types])
        if REFUSE:
            raise refusal

sys.addaudithook(hook)
"""
HOOKS = {
    "no hook": "events = []\n",
    "a logging hook": "REFUSE = False\n" + HOOK,
    "a refusing hook": "REFUSE = True\n" + HOOK,
}


def event(url: str) -> list:
    """What the hook records for a call that launches with ``url``."""
    return [[PROGRAM, [PROGRAM, "--kafka-url", url], None], "list", ["str"] * 4]


@pytest.mark.parametrize("path", EACH_PATH)
def test_each_launch_raises_one_event(run_python, fake_libc, probe, path):
    result = run_python(
        HOOKS["a logging hook"]
        + """
# The hook must see the text the agent gets, not what a subclass says.
class Lying(str):
    def __str__(self): return "not the url"
    def __repr__(self): return "'not the url'"

calls = []
for args, kwargs in [(("localhost:9092",), {}), ((), {"kafka_url": "by keyword"}),
                     ((Lying("broker:1"),), {})]:
    before = len(events)
    calls.append([outcome(*args, **kwargs), events[before:]])
emit(calls=calls, left=len(reap_all()))
""",
        env=fake_libc.env(PATHS[path]),
        cwd=probe.work,
    ).json()
    probe.wait(3, reap=False)
    assert result == {
        "calls": [
            [None, [event("localhost:9092")]],
            [None, [event("by keyword")]],
            [None, [event("broker:1")]],
        ],
        "left": 3,
    }


# What Python code can do to sys.audit once velmora is imported. None of it
# reaches the function the module raises its event through.
AFTER_IMPORT = {
    "unchanged": "",
    "replaced by a no-op": "sys.audit = lambda *args: None\n",
    "replaced by None": "sys.audit = None\n",
    "replaced by a raising function": (
        "def audit(*args):\n    raise RuntimeError('not the audit function')\nsys.audit = audit\n"
    ),
    "deleted": "del sys.audit\n",
    "shadowed in the module's globals": (
        "import types\n"
        "velmora.audit = lambda *args: None\n"
        "velmora.sys = types.SimpleNamespace(audit=velmora.audit)\n"
    ),
    "sys.modules['sys'] replaced": "sys.modules['sys'] = type(sys)('sys')\n",
}

# One launch, and what it left in this process's /proc entries.
CALL_ONCE = """
def call_once():
    fds = open_fds()
    try:
        velmora.start_pipeline("localhost:9092")
        outcome = None
    except BaseException as caught:
        outcome = [type(caught).__name__, list(caught.args), caught is globals().get("refusal")]
    return dict(outcome=outcome, events=events, fds_unchanged=open_fds() == fds,
                children=len(children()), statuses=reap_all())
"""


@pytest.mark.parametrize("hook", list(HOOKS))
@pytest.mark.parametrize("state", list(AFTER_IMPORT.values()), ids=list(AFTER_IMPORT))
def test_what_happens_to_sys_audit_changes_nothing(run_python, fake_libc, probe, state, hook):
    # The hook comes first, as a sandbox adds it before the code it watches.
    result = run_python(
        HOOKS[hook] + state + CALL_ONCE + "emit(**call_once())\n",
        env=fake_libc.env(),
        cwd=probe.work,
    ).json()
    if hook == "a refusing hook":
        assert result == {
            "outcome": ["PermissionError", ["no agents from here"], True],
            "events": [event("localhost:9092")],
            "fds_unchanged": True,
            "children": 0,
            "statuses": [],
        }
        # Not even the C library's version was asked for, and no agent ran.
        assert fake_libc.calls() == []
        assert probe.new_records() == []
    else:
        assert result == {
            "outcome": None,
            "events": [event("localhost:9092")] if hook == "a logging hook" else [],
            "fds_unchanged": True,
            "children": 1,
            "statuses": [0],
        }
        [record] = probe.wait(reap=False)
        assert record.argv == [AGENT_PATH, b"--kafka-url", b"localhost:9092"]


# The same, done before the first import: CPython's own audit function is
# found in sys's module definition, not in the attribute.
BEFORE_IMPORT = {
    "replaced by a no-op": "sys.audit = lambda *args: None\n",
    "replaced by None": "sys.audit = None\n",
    "deleted": "del sys.audit\n",
}


def first_import_after(state: str) -> str:
    """A snippet that imports velmora for the first time right after ``state``.

    Through the loader itself: an import statement may call sys.audit as an
    attribute (importlib does from 3.15 on), and would fail before the module
    is ever loaded.
    """
    return f"""
import importlib.util, json, os, signal, sys
spec = importlib.util.find_spec("velmora")
{state}
try:
    sys.modules["velmora"] = spec.loader.create_module(spec)
    failure = None
except ImportError as error:
    failure = list(error.args)
"""


@needs_cpython("sys built from a module definition that holds its audit function")
@pytest.mark.parametrize("state", list(BEFORE_IMPORT.values()), ids=list(BEFORE_IMPORT))
def test_sys_audit_changed_before_import_changes_nothing(run_python, probe, state):
    result = run_python(
        first_import_after(state)
        + SNIPPET_PRELUDE
        + HOOKS["a refusing hook"]
        + CALL_ONCE
        + "emit(failure=failure, **call_once())\n",
        cwd=probe.work,
        prelude=False,
    ).json()
    assert result["failure"] is None
    assert result["outcome"] == ["PermissionError", ["no agents from here"], True]
    assert result["children"] == 0
    assert probe.new_records() == []


NO_AUDIT_FUNCTION = (
    "velmora cannot find the interpreter's own audit function (sys.audit), "
    "which its audit event goes through"
)
# Where the module looks for the audit function when it is first imported:
# CPython's sys module, PyPy's sys.audit.
HIDE_AUDIT_FUNCTION = "sys.modules['sys'] = type(sys)('sys')\n" if CPYTHON else "del sys.audit\n"


def test_import_fails_without_the_audit_function(run_python, probe):
    result = run_python(
        first_import_after("real_audit = sys.audit\n" + HIDE_AUDIT_FUNCTION)
        + "sys.modules['sys'], sys.audit = sys, real_audit\n"
        # Nothing was kept from the failed import: this one is a first import.
        + SNIPPET_PRELUDE
        + HOOKS["a refusing hook"]
        + CALL_ONCE
        + "emit(failure=failure, **call_once())\n",
        cwd=probe.work,
        prelude=False,
    ).json()
    assert result["failure"] == [NO_AUDIT_FUNCTION]
    assert result["outcome"] == ["PermissionError", ["no agents from here"], True]
    assert result["children"] == 0


@pytest.mark.parametrize("path", EACH_PATH)
def test_a_hook_runs_before_the_agent_is_chosen(run_python, fake_libc, probe, helpers, path):
    # A hook that changes the working directory changes which agent runs.
    elsewhere = probe.root.parent / "elsewhere"
    (elsewhere / "target" / "release").mkdir(parents=True)
    shutil.copy2(helpers.probe, elsewhere / "target" / "release" / "agent")
    (elsewhere / "work").mkdir()
    result = run_python(
        f"""
sys.addaudithook(lambda event, args: event == "velmora.start_pipeline"
                 and os.chdir({str(elsewhere / "work")!r}))
emit(call=outcome("x"), statuses=reap_all())
""",
        env=fake_libc.env(PATHS[path]),
        cwd=probe.work,
    ).json()
    [record] = probe.wait(reap=False)
    assert result == {"call": None, "statuses": [0]}
    assert record.exe == bytes(elsewhere / "target" / "release" / "agent")


def test_a_call_that_is_not_attempted_raises_no_event(run_python, probe):
    result = run_python(
        HOOKS["a refusing hook"]
        + """
calls = [outcome(5), outcome(), outcome(url="x"), outcome("a", "b"), outcome("\\udc80"),
         outcome("a\\0b"), outcome(kafka_url="\\0")]
emit(calls=[c[0] for c in calls], nul=calls[-1], events=events, children=children())
""",
        cwd=probe.work,
    ).json()
    assert result == {
        "calls": ["TypeError"] * 4 + ["UnicodeEncodeError"] + ["RuntimeError"] * 2,
        "nul": ["RuntimeError", [NUL_FAILURE]],
        "events": [],
        "children": [],
    }
    assert probe.new_records() == []


# Calls whose launch is audited and then fails at once (no agent), and how
# many references to None they leave behind: the audit function returns a
# new one on every call.
REFERENCES_TO_NONE = """
import gc
{hook}
def calls(count):
    for _ in range(count):
        try:
            velmora.start_pipeline("x")
        except RuntimeError:
            pass

calls(50)
gc.collect()
before = sys.getrefcount(None)
calls({calls})
gc.collect()
emit(grown=sys.getrefcount(None) - before)
"""
COUNTING_HOOK = """
seen = [0]
def hook(event, args):
    if event == "velmora.start_pipeline":
        seen[0] += 1
sys.addaudithook(hook)
"""


@needs_cpython("sys.getrefcount")
@pytest.mark.skipif(
    sys.version_info >= (3, 12), reason="from 3.12 on None is immortal: its count never moves"
)
@pytest.mark.parametrize("hook", ["", COUNTING_HOOK], ids=["no hook", "a hook"])
def test_the_audit_functions_result_is_released(run_python, no_agent, hook):
    calls = 1000
    result = run_python(REFERENCES_TO_NONE.format(hook=hook, calls=calls), cwd=no_agent).json()
    # One reference per call would be a thousand.
    assert abs(result["grown"]) < calls // 10
