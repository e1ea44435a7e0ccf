"""A model of how start_pipeline binds its argument, and a Hypothesis
property that holds the module to it on random calls.

The model is written from the rules the function promises, in plain
Python: which argument is bound, which error wins, the exact message, and
the URL an agent must be started with.  ``run()`` draws calls from a pool of
awkward values and keys and compares each real call with the model, agents
and descriptors included.

It runs in a fresh interpreter (see test_any_call.py) whose current
directory has the probe agent at ../target/release/agent and whose
VELMORA_PROBE_DIR says where the probe writes down its argv; every child of
that interpreter is an agent started here.
"""

from __future__ import annotations

import os
import sys
from typing import NamedTuple, Optional

from hypothesis import HealthCheck, assume, example, given, settings, strategies as st

from process_state import child_pids
from call_pool import (
    CAN_CALL_DIRECT,
    FAIL_BEFORE_THE_CALL,
    ODD_TYPES,
    STR_SUBCLASSES,
    ClearingStr,
    OddStr,
    SelfNamed,
    UnequalStr,
    call_direct,
    call_python,
)

AGENT = b"../target/release/agent"
NAME = "start_pipeline()"

# --------------------------------------------------------------------------
# The model

MISSING = object()


class Expected(NamedTuple):
    error: Optional[type] = None  # None: the call succeeds
    message: str = ""
    argument_error: bool = False  # the "argument 'kafka_url': ..." rewrite
    url: Optional[bytes] = None  # the agent's third argument on success
    unraisable: object = None  # the object reported to sys.unraisablehook
    unraisable_type: Optional[type] = None


def is_str(obj) -> bool:
    return issubclass(type(obj), str)


def utf8(text) -> Optional[bytes]:
    """The stored content of a str (subclass or not) as UTF-8, or None."""
    try:
        return str.encode(text, "utf-8")
    except UnicodeEncodeError:
        return None


def type_name(cls) -> Optional[str]:
    try:
        qualname = cls.__qualname__
    except Exception:
        return None
    if not is_str(qualname):
        return None
    encoded = utf8(qualname)
    return None if encoded is None else encoded.decode("utf-8")


def conversion_text(obj) -> str:
    name = type_name(type(obj))
    if name is None:
        name = "<failed to extract type name>"
    return f"'{name}' object cannot be converted to 'str'"


def display(obj):
    """The text shown for ``obj``, and the exception type its str() raised."""
    try:
        shown = str(obj)
    except Exception as error:
        name = type_name(type(obj))
        text = "<unprintable object>" if name is None else f"<unprintable {name} object>"
        return text, type(error)
    return str.encode(shown, "utf-8", "surrogatepass").decode("utf-8", "replace"), None


def model(args: tuple, kwargs: Optional[dict]) -> Expected:
    bound = args[0] if args else MISSING
    if len(args) > 1:
        return Expected(
            TypeError, f"{NAME} takes 1 positional arguments but {len(args)} were given"
        )
    for key, value in (kwargs or {}).items():
        if not is_str(key):
            return Expected(TypeError, conversion_text(key))
        if utf8(key) != b"kafka_url":
            text, raised = display(key)
            return Expected(
                TypeError,
                f"{NAME} got an unexpected keyword argument '{text}'",
                unraisable=key if raised else None,
                unraisable_type=raised,
            )
        if bound is not MISSING:
            return Expected(TypeError, f"{NAME} got multiple values for argument 'kafka_url'")
        bound = value
    if bound is MISSING:
        return Expected(TypeError, f"{NAME} missing 1 required positional argument: 'kafka_url'")
    if not is_str(bound):
        return Expected(
            TypeError, "argument 'kafka_url': " + conversion_text(bound), argument_error=True
        )
    try:
        url = str.encode(bound, "utf-8")
    except UnicodeEncodeError as error:
        return Expected(UnicodeEncodeError, str(error))
    if b"\0" in url:
        return Expected(RuntimeError, "Failed to start agent: nul byte found in provided data")
    return Expected(url=url)


# --------------------------------------------------------------------------
# Observing the process


def open_fds():
    fds = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            fds[name] = os.readlink("/proc/self/fd/" + name)
        except FileNotFoundError:
            pass
    return fds


def agent_argv(pid: int):
    path = os.path.join(os.environ["VELMORA_PROBE_DIR"], f"{pid}.rec")
    with open(path) as record:
        lines = record.read().splitlines()
    os.unlink(path)
    return [bytes.fromhex(line[4:]) for line in lines if line.startswith("arg ")]


# --------------------------------------------------------------------------
# The property

SPECIAL_CHARACTERS = ["\0", "\udc80", "\ud800", "\udfff", " ", "'", '"', "$", ";", "é", "☃"]
characters = st.one_of(st.characters(), st.sampled_from(SPECIAL_CHARACTERS))
texts = st.lists(characters, max_size=8).map("".join)
key_texts = st.one_of(
    st.sampled_from(
        [
            "kafka_url",
            "url",
            "a",
            "b",
            "",
            "kafka_url\0",
            "\udc80",
            "kafka_\udc80url",
            "Kafka_url",
            "kafka_url ",
            "κάφκα",
        ]
    ),
    texts,
)

SELF_NAMED = [] if SelfNamed in FAIL_BEFORE_THE_CALL else [lambda: SelfNamed]
OTHER_VALUES = [
    lambda: 5,
    lambda: None,
    lambda: b"kafka:9092",
    lambda: 3.5,
    lambda: [],
    object,
    lambda: str,
    *SELF_NAMED,
    lambda: OddStr,
]
OTHER_KEYS = [
    lambda: 1,
    lambda: b"kafka_url",
    lambda: (1, 2),
    lambda: None,
    frozenset,
    lambda: str,
    *SELF_NAMED,
]


def _made(factories):
    return st.sampled_from(factories).map(lambda make: make())


values = st.one_of(
    texts,
    texts,
    st.tuples(st.sampled_from(STR_SUBCLASSES), texts).map(lambda pair: pair[0](pair[1])),
    _made(OTHER_VALUES),
    st.sampled_from(ODD_TYPES).map(lambda cls: cls()),
)
keys = st.one_of(
    key_texts,
    st.tuples(st.sampled_from(STR_SUBCLASSES), key_texts).map(lambda pair: pair[0](pair[1])),
    _made(OTHER_KEYS),
    st.sampled_from(ODD_TYPES).map(lambda cls: cls()),
)


def _dictionary(entries):
    built = {}
    for key, value in entries:
        built[key] = value
    return built


# Weighted towards calls that bind: one positional argument or none, and
# keys that often carry the parameter's name.
positional = st.one_of(
    st.just(()), st.tuples(values), st.lists(values, min_size=2, max_size=3).map(tuple)
)
keywords = st.one_of(
    st.none(),
    st.lists(st.tuples(st.one_of(st.just("kafka_url"), keys), values), max_size=3).map(_dictionary),
)
routes = st.sampled_from([call_python, call_direct] if CAN_CALL_DIRECT else [call_python])


def check_call(args, kwargs, route) -> Expected:
    expected = model(args, kwargs)
    for key in list(kwargs or ()):
        if isinstance(key, ClearingStr):
            key.owner = kwargs
    fds_before = open_fds()
    reported = []
    hook, sys.unraisablehook = sys.unraisablehook, reported.append
    try:
        result = route(args, kwargs)
        error = None
    except BaseException as raised:
        result, error = None, raised
    finally:
        sys.unraisablehook = hook

    agents = []
    if error is None:
        pid, status = os.wait()
        agents.append((agent_argv(pid), status))
    left_behind = child_pids()
    # Whatever this call got wrong must not spill into the next one.
    while True:
        try:
            os.wait()
        except ChildProcessError:
            break

    if expected.error is None:
        assert error is None, f"expected success, got {error!r}"
        assert result is None
        assert agents == [([AGENT, b"--kafka-url", expected.url], 0)]
    else:
        assert type(error) is expected.error, f"expected {expected}, got {error!r}"
        if expected.error is UnicodeEncodeError:
            assert str(error) == expected.message
        else:
            assert error.args == (expected.message,)
        if expected.argument_error:
            assert error.__cause__ is None and error.__suppress_context__
    assert left_behind == set(), "a child was left behind"
    assert open_fds() == fds_before

    if expected.unraisable is None:
        assert reported == []
    else:
        assert len(reported) == 1
        assert reported[0].object is expected.unraisable
        assert reported[0].exc_type is expected.unraisable_type
    return expected


def outcome_kind(expected: Expected) -> str:
    if expected.error is None:
        return "started"
    if expected.argument_error:
        return "argument not str"
    for part, kind in [
        ("takes", "too many positional"),
        ("unexpected", "unexpected keyword"),
        ("multiple", "multiple values"),
        ("missing", "missing"),
    ]:
        if expected.error is TypeError and part in expected.message:
            return kind
    if expected.error is TypeError:
        return "key not str"
    return expected.error.__name__


def pool_examples():
    """Every awkward member of the pool, once as the value and once as a key."""
    for cls in STR_SUBCLASSES:
        yield (cls("content"),), None, call_python
        yield (), {cls("not the name"): "x"}, call_direct
        yield (), {cls("kafka_url"): cls("content")}, call_direct
    for cls in ODD_TYPES:
        yield (cls(),), None, call_python
        yield (), {cls(): "x"}, call_direct
    yield (), {"kafka_url": "x", UnequalStr("kafka_url"): "y"}, call_direct
    yield ("x",), {UnequalStr("kafka_url"): "y"}, call_python


def renames_keys(kwargs, route) -> bool:
    """Whether the interpreter hands the module other keys than the caller's.

    PyPy passes the keys of a ** call on as plain str, so such a call says
    nothing about how the module treats a str subclass.
    """
    return (
        route is call_python
        and sys.implementation.name != "cpython"
        and any(type(key) is not str for key in kwargs or ())
    )


def run(max_examples: int) -> dict:
    """Runs the property; returns how often each outcome was met."""
    seen: dict = {}

    def any_call_matches_the_model(args, kwargs, route):
        assume(not renames_keys(kwargs, route))
        expected = check_call(args, kwargs, route)
        kind = outcome_kind(expected)
        seen[kind] = seen.get(kind, 0) + 1

    for call in pool_examples():
        if (call[2] is call_direct and not CAN_CALL_DIRECT) or renames_keys(call[1], call[2]):
            continue
        any_call_matches_the_model = example(*call)(any_call_matches_the_model)
    settings(
        max_examples=max_examples,
        deadline=None,
        database=None,
        print_blob=True,
        suppress_health_check=list(HealthCheck),
    )(given(positional, keywords, routes)(any_call_matches_the_model))()
    return seen
