"""How start_pipeline binds and checks its argument, and the exact errors.

Every call here fails before a process could start, or runs from a directory
without an agent (the ``no_agent`` fixture), so a wrongly accepted call shows
up as a RuntimeError rather than as a stray process.
"""

from __future__ import annotations

import ctypes
import sys
import traceback

import pytest

import velmora
from conftest import HELPERS_SOURCE, MAPPED_AS_USED, launch_failure
from emulation import ADDRESS_SPACE_LIMIT, build_loadable, needs_spawn_exec_report
from platforms import CPYTHON, needs_cpython
from sanitizers import not_sanitized
from stress.call_pool import RaisingStr

start_pipeline = velmora.start_pipeline

# Calling through PyObject_Call hands the keyword dictionary to the function
# as it is; a Python-level **kwargs call refuses keys that are not str before
# the function sees them.
if CPYTHON:
    _call_object = ctypes.pythonapi.PyObject_Call
    _call_object.restype = ctypes.py_object
    _call_object.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]


RAW_CALL = needs_cpython("a call through ctypes.pythonapi")
# PyPy's emulation of the C API names a type from its __qualname__ itself
# when an instance first reaches C code, and raises what that raises.
NAMED_BEFORE_THE_CALL = pytest.mark.skipif(
    not CPYTHON, reason="PyPy reads the type's __qualname__ before the module is called"
)


def call_raw(args: tuple, kwargs: dict):
    return _call_object(start_pipeline, args, kwargs)


class Holder:
    class Inner:
        """Its type's __qualname__ ("Holder.Inner") differs from __name__."""


class BrokenQualname(type):
    """A metaclass whose classes have no usable __qualname__."""

    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise AttributeError("no qualname here")
        return super().__getattribute__(name)


class NonStrQualname(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            return 42
        return super().__getattribute__(name)


class NoTypeName(metaclass=BrokenQualname):
    pass


class IntTypeName(metaclass=NonStrQualname):
    pass


class Shown(str):
    """A str whose __str__ differs from its content."""

    def __str__(self):
        return "shown"


class Odd(str):
    """A str whose equality and hash disagree with its content."""

    def __eq__(self, other):
        return False

    def __hash__(self):
        return 7

    def __str__(self):
        raise ValueError("not used when the content matches")


class NonStrStr(str):
    def __str__(self):
        return 42


class Anonymous(str, metaclass=type("BrokenStrMeta", (BrokenQualname,), {})):
    def __str__(self):
        raise ValueError("no text for you")


def interpreter_error(action) -> tuple:
    """The type and arguments of the exception the interpreter itself raises
    for ``action``: its wording differs between CPython versions."""
    try:
        action()
    except Exception as error:  # noqa: BLE001 - whatever the interpreter raises
        return type(error), error.args
    raise AssertionError("the action did not fail")


def conversion(type_text: str) -> str:
    return f"argument 'kafka_url': '{type_text}' object cannot be converted to 'str'"


def unexpected(name: str) -> str:
    return f"start_pipeline() got an unexpected keyword argument '{name}'"


TOO_MANY_2 = "start_pipeline() takes 1 positional arguments but 2 were given"
MULTIPLE = "start_pipeline() got multiple values for argument 'kafka_url'"
MISSING = "start_pipeline() missing 1 required positional argument: 'kafka_url'"

# (id, call, exception type, message)
FAILURES = [
    ("two positional", lambda: start_pipeline("a", "b"), TypeError, TOO_MANY_2),
    (
        "three positional",
        lambda: start_pipeline("a", "b", "c"),
        TypeError,
        "start_pipeline() takes 1 positional arguments but 3 were given",
    ),
    (
        "too many wins over multiple values",
        lambda: start_pipeline("a", "b", kafka_url="c"),
        TypeError,
        TOO_MANY_2,
    ),
    (
        "too many wins over bad keyword",
        lambda: start_pipeline("a", "b", url="c"),
        TypeError,
        TOO_MANY_2,
    ),
    ("too many wins over bad value", lambda: start_pipeline(1, 2), TypeError, TOO_MANY_2),
    ("no arguments", lambda: start_pipeline(), TypeError, MISSING),
    ("empty keywords", lambda: call_raw((), {}), TypeError, MISSING),
    ("unexpected keyword", lambda: start_pipeline(url="x"), TypeError, unexpected("url")),
    (
        "first unexpected keyword named",
        lambda: start_pipeline(a="x", b="y"),
        TypeError,
        unexpected("a"),
    ),
    (
        "unexpected after a bound keyword",
        lambda: start_pipeline(kafka_url="x", url="y"),
        TypeError,
        unexpected("url"),
    ),
    (
        "unexpected after positional",
        lambda: start_pipeline("x", url="y"),
        TypeError,
        unexpected("url"),
    ),
    (
        "name compared in full",
        lambda: start_pipeline(kafka_url_="x"),
        TypeError,
        unexpected("kafka_url_"),
    ),
    (
        "name is case-sensitive",
        lambda: start_pipeline(Kafka_url="x"),
        TypeError,
        unexpected("Kafka_url"),
    ),
    ("prefix of the name", lambda: start_pipeline(kafka="x"), TypeError, unexpected("kafka")),
    (
        "unexpected key shown by its __str__",
        lambda: call_raw((), {Shown("url"): "x"}),
        TypeError,
        unexpected("shown"),
    ),
    (
        "lone surrogate key",
        lambda: start_pipeline(**{"\udc80": "x"}),
        TypeError,
        unexpected("\ufffd\ufffd\ufffd"),
    ),
    (
        "surrogates among text in a key",
        lambda: start_pipeline(**{"a\udc80b\udfff": "x"}),
        TypeError,
        unexpected("a\ufffd\ufffd\ufffdb\ufffd\ufffd\ufffd"),
    ),
    ("non-ASCII key", lambda: start_pipeline(**{"ü☃": "x"}), TypeError, unexpected("ü☃")),
    ("positional and keyword", lambda: start_pipeline("x", kafka_url="y"), TypeError, MULTIPLE),
    (
        "positional and str-subclass keyword",
        lambda: call_raw(("x",), {Shown("kafka_url"): "y"}),
        TypeError,
        MULTIPLE,
    ),
    (
        "keyword twice through equal keys",
        lambda: call_raw((), {"kafka_url": "x", Odd("kafka_url"): "y"}),
        TypeError,
        MULTIPLE,
    ),
    (
        "bad value after multiple values",
        lambda: start_pipeline(5, kafka_url=6),
        TypeError,
        MULTIPLE,
    ),
    (
        "int key",
        lambda: call_raw((), {1: "x"}),
        TypeError,
        "'int' object cannot be converted to 'str'",
    ),
    (
        "bytes key",
        lambda: call_raw((), {b"kafka_url": "x"}),
        TypeError,
        "'bytes' object cannot be converted to 'str'",
    ),
    (
        "non-str key after a bound one",
        lambda: call_raw((), {"kafka_url": "x", 1.5: "y"}),
        TypeError,
        "'float' object cannot be converted to 'str'",
    ),
    (
        "keys checked in order",
        lambda: call_raw((), {"url": "x", 1: "y"}),
        TypeError,
        unexpected("url"),
    ),
    ("int", lambda: start_pipeline(5), TypeError, conversion("int")),
    ("None", lambda: start_pipeline(None), TypeError, conversion("NoneType")),
    ("bytes", lambda: start_pipeline(b"localhost:9092"), TypeError, conversion("bytes")),
    ("bytearray", lambda: start_pipeline(bytearray(b"x")), TypeError, conversion("bytearray")),
    ("list of str", lambda: start_pipeline(["x"]), TypeError, conversion("list")),
    ("int by keyword", lambda: start_pipeline(kafka_url=5), TypeError, conversion("int")),
    (
        "type named by __qualname__",
        lambda: start_pipeline(Holder.Inner()),
        TypeError,
        conversion("Holder.Inner"),
    ),
    (
        "type without __qualname__",
        lambda: start_pipeline(NoTypeName()),
        TypeError,
        conversion("<failed to extract type name>"),
    ),
    (
        "type whose __qualname__ is not str",
        lambda: start_pipeline(IntTypeName()),
        TypeError,
        conversion("<failed to extract type name>"),
    ),
    ("a type as the value", lambda: start_pipeline(str), TypeError, conversion("type")),
]


@pytest.mark.parametrize(
    "call, error_type, message",
    [
        pytest.param(
            *case[1:],
            id=case[0],
            marks=RAW_CALL
            if "call_raw" in case[1].__code__.co_names
            else NAMED_BEFORE_THE_CALL
            if case[0] == "type without __qualname__"
            else (),
        )
        for case in FAILURES
    ],
)
def test_binding_failures(no_agent, call, error_type, message):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is error_type
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    "call",
    [lambda value: start_pipeline(value), lambda value: start_pipeline(kafka_url=value)],
    ids=["positional", "keyword"],
)
@pytest.mark.parametrize("text", ["\udc80", "ok\udfffok"])
def test_unencodable_text_raises_the_encoders_own_error(no_agent, call, text):
    with pytest.raises(UnicodeEncodeError) as info:
        call(text)
    with pytest.raises(UnicodeEncodeError) as expected:
        text.encode("utf-8")
    assert type(info.value) is UnicodeEncodeError
    assert info.value.args == expected.value.args


@pytest.mark.parametrize(
    "key, shown, error",
    [
        (RaisingStr("url"), "<unprintable RaisingStr object>", (ValueError, ("no text for you",))),
        (
            NonStrStr("url"),
            "<unprintable NonStrStr object>",
            interpreter_error(lambda: str(NonStrStr("url"))),
        ),
        (Anonymous("url"), "<unprintable object>", (ValueError, ("no text for you",))),
    ],
    ids=["__str__ raises", "__str__ returns int", "type name fails too"],
)
@RAW_CALL
def test_unprintable_key_goes_to_the_unraisable_hook(monkeypatch, no_agent, key, shown, error):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    with pytest.raises(TypeError) as info:
        call_raw((), {key: "x"})
    assert info.value.args == (unexpected(shown),)
    assert [(type(u.exc_value), u.exc_value.args, u.object) for u in seen] == [
        (error[0], error[1], key)
    ]


class _TypeSlot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("pfunc", ctypes.c_void_p)]


class _TypeSpec(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.c_char_p),
        ("basicsize", ctypes.c_int),
        ("itemsize", ctypes.c_int),
        ("flags", ctypes.c_uint),
        ("slots", ctypes.POINTER(_TypeSlot)),
    ]


PY_TP_STR = 70  # from typeslots.h; the numbers are part of the stable ABI
# Up to 3.11 the type keeps pointing at the spec's name: it must outlive it.
SILENT_STR_NAME = b"velmora_tests.SilentStr"


@pytest.fixture(scope="module")
def silent_str(tmp_path_factory):
    """A str subclass whose C tp_str returns NULL without setting an exception."""
    library = ctypes.CDLL(
        str(build_loadable(HELPERS_SOURCE / "broken_str.c", tmp_path_factory.mktemp("broken-str")))
    )
    slots = (_TypeSlot * 2)(
        _TypeSlot(PY_TP_STR, ctypes.cast(library.broken_str, ctypes.c_void_p)), _TypeSlot(0, None)
    )
    # No flags of its own: str's, the subclass flag among them, are inherited.
    spec = _TypeSpec(SILENT_STR_NAME, 0, 0, 0, slots)
    from_spec = ctypes.pythonapi.PyType_FromSpecWithBases
    from_spec.restype = ctypes.py_object
    from_spec.argtypes = [ctypes.POINTER(_TypeSpec), ctypes.py_object]
    yield from_spec(ctypes.byref(spec), (str,))  # the library stays referenced meanwhile


@RAW_CALL
def test_str_failing_without_exception_reaches_the_hook_as_system_error(
    monkeypatch, no_agent, silent_str
):
    key = silent_str("url")
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    with pytest.raises(TypeError) as info:
        call_raw((), {key: "x"})
    assert info.value.args == (unexpected("<unprintable SilentStr object>"),)
    assert [(type(u.exc_value), u.exc_value.args, u.object) for u in seen] == [
        (SystemError, ("attempted to fetch exception but none was set",), key)
    ]


@RAW_CALL
@needs_spawn_exec_report
def test_matching_uses_content_not_eq_or_hash(no_agent):
    # Bound by content, so the call goes on to the launch.
    with pytest.raises(RuntimeError) as info:
        call_raw((), {Odd("kafka_url"): "x"})
    assert info.value.args == (launch_failure(2),)


class LyingDict(dict):
    """Keywords whose every way of reading them tells of ``told``, not of
    the entries stored, and notes each use."""

    def __init__(self, stored, told):
        super().__init__(stored)
        self.told = told
        self.used = []

    def _tell(self, name, answer):
        self.used.append(name)
        return answer

    def keys(self):
        return self._tell("keys", list(self.told))

    def values(self):
        return self._tell("values", list(self.told.values()))

    def items(self):
        return self._tell("items", list(self.told.items()))

    def __iter__(self):
        return self._tell("__iter__", iter(list(self.told)))

    def __getitem__(self, key):
        return self._tell("__getitem__", self.told[key])

    def __len__(self):
        return self._tell("__len__", len(self.told))

    def __contains__(self, key):
        return self._tell("__contains__", key in self.told)

    def get(self, key, default=None):
        return self._tell("get", self.told.get(key, default))


# (id, positional, stored entries, entries told, exception type, message)
LYING_KEYWORDS = [
    (
        "stored kafka_url, told another name",
        (),
        {"kafka_url": "x"},
        {"url": "y"},
        RuntimeError,
        launch_failure(2),
    ),
    (
        "stored unknown key, told kafka_url",
        (),
        {"url": "x"},
        {"kafka_url": "y"},
        TypeError,
        unexpected("url"),
    ),
    (
        "stored key not str, told kafka_url",
        (),
        {1: "x"},
        {"kafka_url": "y"},
        TypeError,
        "'int' object cannot be converted to 'str'",
    ),
    (
        "stored value not str, told a str",
        (),
        {"kafka_url": 5},
        {"kafka_url": "x"},
        TypeError,
        conversion("int"),
    ),
    (
        "stored a second key, told one",
        (),
        {"kafka_url": "x", "url": "y"},
        {"kafka_url": "x"},
        TypeError,
        unexpected("url"),
    ),
    (
        "stored kafka_url beside a positional, told none",
        ("x",),
        {"kafka_url": "y"},
        {},
        TypeError,
        MULTIPLE,
    ),
]


@RAW_CALL
@pytest.mark.parametrize(
    "args, stored, told, error_type, message",
    [
        pytest.param(
            *case[1:],
            id=case[0],
            marks=needs_spawn_exec_report if case[4] is RuntimeError else (),
        )
        for case in LYING_KEYWORDS
    ],
)
def test_a_dict_subclass_is_read_as_stored(no_agent, args, stored, told, error_type, message):
    # A C caller hands its dict subclass on as it is; the binding reads the
    # entries the dictionary stores and runs none of its methods.
    kwargs = LyingDict(stored, told)
    with pytest.raises(BaseException) as info:
        call_raw(args, kwargs)
    assert (type(info.value), info.value.args) == (error_type, (message,))
    assert kwargs.used == []


class Compared(str):
    """A str hashed like 7 that notes every comparison."""

    compared: list = []

    def __hash__(self):
        return 7

    def __eq__(self, other):
        Compared.compared.append(other)
        return False


@RAW_CALL
def test_an_exact_dict_is_read_without_comparing_its_keys(no_agent):
    # A table with deleted entries is copied by inserting each entry anew,
    # which compares keys of equal hash: Compared("kafka_url") with 7.
    kwargs = {Compared("kafka_url"): "x", 7: "y", **dict.fromkeys(range(100, 104))}
    for number in range(100, 104):
        del kwargs[number]
    Compared.compared.clear()
    kwargs.copy()
    if not Compared.compared:
        pytest.skip("this interpreter copies the dictionary without comparing its keys")
    Compared.compared.clear()
    with pytest.raises(TypeError) as info:
        call_raw((), kwargs)
    assert info.value.args == ("'int' object cannot be converted to 'str'",)
    assert Compared.compared == []


def test_argument_error_hides_its_context():
    try:
        raise KeyError("being handled")
    except KeyError as error:
        handled = error
        with pytest.raises(TypeError) as info:
            start_pipeline(5)
    error = info.value
    assert error.__cause__ is None
    assert error.__suppress_context__ is True
    assert error.__context__ is handled
    shown = "".join(traceback.format_exception(type(error), error, error.__traceback__))
    assert "being handled" not in shown


@pytest.mark.parametrize(
    "call, error_type",
    [
        pytest.param(lambda: start_pipeline("a", "b"), TypeError, id="too many"),
        pytest.param(lambda: start_pipeline(url="x"), TypeError, id="unexpected keyword"),
        pytest.param(
            lambda: start_pipeline("x"),
            RuntimeError,
            id="launch failure",
            marks=needs_spawn_exec_report,
        ),
    ],
)
def test_other_errors_keep_their_context(no_agent, call, error_type):
    try:
        raise KeyError("being handled")
    except KeyError as error:
        handled = error
        with pytest.raises(error_type) as info:
            call()
    assert info.value.__context__ is handled
    assert info.value.__cause__ is None
    assert info.value.__suppress_context__ is False


def fresh(text: str) -> str:
    """An equal str that is a new object (not interned, not shared)."""
    return "".join(list(text))


# Call shapes that take references to the key and value objects, each
# failing at a different step: (key, value, (key, value) -> (args, kwargs)).
REFERENCE_CASES = {
    "positional, launch fails": (
        lambda: fresh("kafka_url"),
        lambda: fresh("url"),
        lambda k, v: ((v,), {}),
    ),
    "keyword, launch fails": (
        lambda: fresh("kafka_url"),
        lambda: fresh("url"),
        lambda k, v: ((), {k: v}),
    ),
    "str-subclass keyword, launch fails": (
        lambda: Shown("kafka_url"),
        lambda: Shown("url"),
        lambda k, v: ((), {k: v}),
    ),
    "multiple values": (
        lambda: fresh("kafka_url"),
        lambda: fresh("url"),
        lambda k, v: ((v,), {k: v}),
    ),
    "unexpected keyword": (lambda: fresh("url"), lambda: fresh("url"), lambda k, v: ((), {k: v})),
    "unprintable unexpected keyword": (
        lambda: RaisingStr("url"),
        lambda: fresh("url"),
        lambda k, v: ((), {k: v}),
    ),
    "non-str key": (lambda: 12345.5, lambda: fresh("url"), lambda k, v: ((), {k: v})),
    "bad value by keyword": (
        lambda: fresh("kafka_url"),
        lambda: object(),
        lambda k, v: ((), {k: v}),
    ),
    "bad value by position": (
        lambda: fresh("kafka_url"),
        lambda: object(),
        lambda k, v: ((v,), {}),
    ),
    "unencodable value by keyword": (
        lambda: fresh("kafka_url"),
        lambda: fresh("url\udc80"),
        lambda k, v: ((), {k: v}),
    ),
}


@pytest.mark.parametrize(
    "make_key, make_value, build",
    [
        pytest.param(
            *case, id=name, marks=needs_spawn_exec_report if name.endswith("launch fails") else ()
        )
        for name, case in REFERENCE_CASES.items()
    ],
)
@needs_cpython("sys.getrefcount")
def test_failed_calls_hold_no_references(monkeypatch, no_agent, make_key, make_value, build):
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: None)
    key, value = make_key(), make_value()
    before = sys.getrefcount(key), sys.getrefcount(value)

    def attempt():
        args, kwargs = build(key, value)
        try:
            call_raw(args, kwargs)
        except (TypeError, RuntimeError, UnicodeEncodeError):
            pass
        else:
            pytest.fail("the call was expected to fail")

    for _ in range(20):
        attempt()
    assert (sys.getrefcount(key), sys.getrefcount(value)) == before


# A message that shows text of the caller's choosing (a keyword's name, a
# type's __qualname__) is as large as that text. Under an address-space limit
# that leaves room for one more or two more copies of it, building the message
# must fail the call with MemoryError, or show the text whole, and the process
# must go on, never end for want of memory.
TEXT_UNDER_A_LIMIT = """
import resource
size = {size}
text = "k" * size

class Shown:
    pass
Shown.__qualname__ = text

def address_space():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + {copies} * size + {slack}, hard))
call = outcome({call})
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

# "whole" where the message shows the text whole, else its start.
def shown(args):
    if len(args) != 1 or not isinstance(args[0], str):
        return repr(args)[:200]
    message = args[0]
    prefix, suffix = {prefix!r}, {suffix!r}
    # Compared in place: a copy of the text might not fit.
    if (
        len(message) == len(prefix) + size + len(suffix)
        and message.startswith(prefix)
        and message.startswith(text, len(prefix))
        and message.endswith(suffix)
    ):
        return "whole"
    return message[:200]

call = call and [call[0], shown(call[1])]
del text, Shown
emit(call=call, after=outcome(1))
"""
TEXT_SIZE = 256 << 20
TEXT_SLACK = 64 << 20
# (call, the message before and after the text, what else a TypeError may say)
LARGE_TEXTS = {
    "keyword name": (
        "**{text: 'x'}",
        ("start_pipeline() got an unexpected keyword argument '", "'"),
        [],
    ),
    # No room for the name's UTF-8 form: a name that cannot be extracted.
    "type name": (
        "Shown()",
        ("argument 'kafka_url': '", "' object cannot be converted to 'str'"),
        [conversion("<failed to extract type name>")],
    ),
}


@needs_cpython("memory for a str and its UTF-8 bytes as CPython allocates it")
@not_sanitized("AddressSanitizer ends the process where malloc would return null")
@ADDRESS_SPACE_LIMIT.mark
@pytest.mark.parametrize("copies", [1, 2])
@pytest.mark.parametrize(
    "call, around, other_messages", list(LARGE_TEXTS.values()), ids=list(LARGE_TEXTS)
)
def test_a_message_larger_than_memory_allows_raises(
    run_python, no_agent, call, around, other_messages, copies
):
    prefix, suffix = around
    result = run_python(
        TEXT_UNDER_A_LIMIT.format(
            size=TEXT_SIZE, copies=copies, slack=TEXT_SLACK, call=call, prefix=prefix, suffix=suffix
        ),
        env=MAPPED_AS_USED,
        cwd=no_agent,
    ).json()
    kind, shown = result["call"]
    # Never a part of the message: MemoryError, or the TypeError whole.
    assert kind == "MemoryError" or (
        kind == "TypeError" and (shown == "whole" or shown in other_messages)
    ), result
    assert result["after"][0] == "TypeError"
