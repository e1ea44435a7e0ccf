"""The audit event that each launch raises, as audit hooks see it.

A hook, once added, stays for the life of the interpreter, so every case
runs in a fresh one, on each creation path where the path matters.
"""

from __future__ import annotations

import pytest

from conftest import AGENT_PATH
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


def event(url: str) -> list:
    """What the hook records for a call that launches with ``url``."""
    return [[PROGRAM, [PROGRAM, "--kafka-url", url], None], "list", ["str"] * 4]


@pytest.mark.parametrize("path", EACH_PATH)
def test_each_launch_raises_one_event(run_python, fake_libc, probe, path):
    result = run_python(
        "REFUSE = False\n"
        + HOOK
        + """
# The hook must see the text the agent gets, not what a subclass says.
class Lying(str):
    def __str__(self): return "not the url"
    def __repr__(self): return "'not the url'"

calls = []
for args, kwargs in [(("localhost:9092",), {}), ((), {"kafka_url": "by keyword"}),
                     ((Lying("broker:1"),), {}), (("a\\0b",), {})]:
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
            # Raised before the launcher looks at the text, as for any URL.
            [
                ["RuntimeError", ["Failed to start agent: nul byte found in provided data"]],
                [event("a\0b")],
            ],
        ],
        "left": 3,
    }


REFUSALS = {
    "hook raises": ("REFUSE = True\n" + HOOK, ["PermissionError", ["no agents from here"]]),
    # Without the function there is no way to ask the hooks, so nothing starts.
    "sys.audit removed": (
        "del sys.audit\n",
        ["SystemError", ["attempted to fetch exception but none was set"]],
    ),
}


@pytest.mark.parametrize("setup, error", list(REFUSALS.values()), ids=list(REFUSALS))
@pytest.mark.parametrize("path", EACH_PATH)
def test_a_refused_event_starts_nothing(run_python, fake_libc, probe, path, setup, error):
    result = run_python(
        setup
        + """
fds = open_fds()
try:
    velmora.start_pipeline("localhost:9092")
except BaseException as caught:
    same = "refusal" not in globals() or caught is refusal
    error = [type(caught).__name__, list(caught.args)]
emit(error=error, same=same, fds_unchanged=open_fds() == fds, children=children())
""",
        env=fake_libc.env(PATHS[path]),
        cwd=probe.work,
    ).json()
    assert result == {"error": error, "same": True, "fds_unchanged": True, "children": []}
    # Not even the C library's version was asked for.
    assert fake_libc.calls() == []
    assert probe.new_records() == []


def test_a_call_that_fails_to_bind_raises_no_event(run_python, no_agent):
    result = run_python(
        "REFUSE = True\n"
        + HOOK
        + """
calls = [outcome(5), outcome(), outcome(url="x"), outcome("a", "b"), outcome("\\udc80")]
emit(calls=[c[0] for c in calls], events=events)
""",
        cwd=no_agent,
    ).json()
    assert result == {
        "calls": ["TypeError"] * 4 + ["UnicodeEncodeError"],
        "events": [],
    }
