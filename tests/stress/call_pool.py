"""Awkward arguments for start_pipeline, and two ways of calling it.

Shared by the property test (call_model.py), the reference-leak test and the
memcheck run.  Nothing here imports more than the module and ctypes: under
valgrind the fork-and-exec path's child is a copy of the whole process.
"""

from __future__ import annotations

import ctypes
import sys

import velmora

start_pipeline = velmora.start_pipeline

# Through PyObject_Call the keyword dictionary reaches the function as it
# is (or NULL); a Python-level call may copy it first. Only CPython's ctypes
# reaches its C API.
CAN_CALL_DIRECT = hasattr(ctypes, "pythonapi")
if CAN_CALL_DIRECT:
    _call_object = ctypes.pythonapi.PyObject_Call
    _call_object.restype = ctypes.py_object
    _call_object.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.c_void_p]


def call_direct(args, kwargs):
    return _call_object(start_pipeline, args, None if kwargs is None else id(kwargs))


def call_python(args, kwargs):
    if kwargs is None:
        return start_pipeline(*args)
    return start_pipeline(*args, **kwargs)


# --------------------------------------------------------------------------
# The pool: str subclasses that misreport themselves


class OddStr(str):
    """Equal to everything, hashed like "", shown as something else."""

    def __str__(self):
        return "odd"

    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return False

    def __hash__(self):
        return 0


class UnequalStr(str):
    """Equal to nothing, so it sits beside equal text in one dictionary."""

    def __eq__(self, other):
        return False

    def __ne__(self, other):
        return True

    def __hash__(self):
        return id(self)


class LyingStr(str):
    def __str__(self):
        return "kafka_url"


class RaisingStr(str):
    def __str__(self):
        raise ValueError("no text for you")


class NonTextStr(str):
    def __str__(self):
        return 5


class SurrogateStr(str):
    def __str__(self):
        return "\ud800 shown"


class SubclassResultStr(str):
    def __str__(self):
        return OddStr("shown by content")


class ClearingStr(str):
    """Empties the dictionary it is a key of while it is being shown."""

    owner = None

    def __str__(self):
        if self.owner is not None:
            self.owner.clear()
        return "cleared"

    __hash__ = str.__hash__


class ClearingRaisingStr(ClearingStr):
    """Empties its dictionary, then fails: the module must still hold it."""

    def __str__(self):
        ClearingStr.__str__(self)
        raise ValueError("gone")


# --------------------------------------------------------------------------
# The pool: types whose __qualname__ is unusual


class Named:
    pass


Named.__qualname__ = "Ünïcödé.<locals>.Näme"


class SurrogateNamed:
    pass


SurrogateNamed.__qualname__ = "bad\udc80name"


class NulNamed:
    pass


NulNamed.__qualname__ = "nul\0name"


def qualname_meta(make):
    """A metaclass whose classes answer ``make(cls)`` for __qualname__."""

    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__qualname__":
                return make(cls)
            return super().__getattribute__(name)

    return Meta


def _raise(cls):
    raise RuntimeError("no qualname")


IntNamed = qualname_meta(lambda cls: 42)("IntNamed", (), {})
# Its __qualname__ is an instance of the class itself: naming that object's
# type asks the same question again, without end unless the module stops.
SelfNamed = qualname_meta(lambda cls: object.__new__(cls))("SelfNamed", (), {})
TypeNamed = qualname_meta(lambda cls: cls)("TypeNamed", (), {})
RaisingNamed = qualname_meta(_raise)("RaisingNamed", (), {})
SubclassNamed = qualname_meta(lambda cls: OddStr("Sneaky.Name"))("SubclassNamed", (), {})
SurrogateMetaNamed = qualname_meta(lambda cls: "\udc80")("SurrogateMetaNamed", (), {})
UnnamedRaisingStr = qualname_meta(lambda cls: 42)(
    "UnnamedRaisingStr", (str,), {"__str__": RaisingStr.__str__}
)
SelfNamedRaisingStr = qualname_meta(lambda cls: object.__new__(SelfNamed))(
    "SelfNamedRaisingStr", (str,), {"__str__": RaisingStr.__str__}
)

ODD_TYPES = [
    Named,
    SurrogateNamed,
    NulNamed,
    IntNamed,
    SelfNamed,
    TypeNamed,
    RaisingNamed,
    SubclassNamed,
    SurrogateMetaNamed,
]
STR_SUBCLASSES = [
    OddStr,
    UnequalStr,
    LyingStr,
    RaisingStr,
    NonTextStr,
    SurrogateStr,
    SubclassResultStr,
    ClearingStr,
    ClearingRaisingStr,
    UnnamedRaisingStr,
    SelfNamedRaisingStr,
]

if sys.implementation.name != "cpython":
    # PyPy's emulation of the C API names a type itself, from its
    # __qualname__, when the type or an instance first reaches C code: these
    # fail there
    # (with the exception, or with PyPy's own fatal assertion) before the
    # module is called at all.
    FAIL_BEFORE_THE_CALL = {SelfNamed, RaisingNamed, SelfNamedRaisingStr}
    ODD_TYPES = [t for t in ODD_TYPES if t not in FAIL_BEFORE_THE_CALL]
    STR_SUBCLASSES = [t for t in STR_SUBCLASSES if t not in FAIL_BEFORE_THE_CALL]
else:
    FAIL_BEFORE_THE_CALL = set()
