"""Every way through start_pipeline, for a run under valgrind memcheck.

Usage: python memcheck_calls.py AGENT_DIR MISSING_DIR NOEXEC_DIR

The three directories are current directories from which
../target/release/agent starts, is missing, and is not executable.  Each
call is made through the Python call machinery and through PyObject_Call
(which hands the keyword dictionary over as it is), twice, so that a block
freed by the first call and touched by the second is seen too.  Outcomes are
not checked here; the other tests do that.  Prints "done" at the end.
"""

from __future__ import annotations

import ctypes
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import velmora  # noqa: E402
from call_pool import (  # noqa: E402
    ODD_TYPES,
    STR_SUBCLASSES,
    ClearingStr,
    UnequalStr,
    call_direct,
    call_python,
)

URL = "localhost:9092"


def calls():
    """(current directory, args, kwargs) for every path; built afresh each time."""
    agent, missing, noexec = sys.argv[1:4]
    yield agent, (URL,), None
    yield agent, (), {"kafka_url": URL}
    yield agent, ("",), None
    yield agent, ("k" * 100000,), None
    yield agent, ("a\0b",), None
    yield missing, (URL,), None
    yield noexec, (URL,), None
    yield agent, (), None
    yield agent, (URL, URL, URL), None
    yield agent, (URL,), {"kafka_url": URL}
    yield agent, (), {"kafka_url": URL, UnequalStr("kafka_url"): URL}
    yield agent, (), {"url": URL, "other": URL}
    yield agent, ("\udc80",), None
    yield agent, (), {"\udc80": URL}
    for value in (5, None, b"kafka", [], object(), str, type("T" * 5000, (), {})()):
        yield agent, (value,), None
    for key in (1, b"kafka_url", (1, 2), None):
        yield agent, (), {key: URL}
    for cls in STR_SUBCLASSES:
        yield agent, (cls("sub"),), None
        yield agent, (), {cls("not the name"): URL}
        yield agent, (), {cls("kafka_url"): cls(URL)}
    for cls in ODD_TYPES:
        yield agent, (cls(),), None
        yield agent, (), {cls(): URL}


def main():
    sys.unraisablehook = lambda report: None
    for _ in range(2):
        for call in (call_python, call_direct):
            for cwd, args, kwargs in calls():
                for key in list(kwargs or ()):
                    if isinstance(key, ClearingStr):
                        key.owner = kwargs
                os.chdir(cwd)
                try:
                    call(args, kwargs)
                except Exception:
                    continue
                os.wait()

    # The once-only refusal of a second initialization.
    init = ctypes.PyDLL(velmora.__file__).PyInit_velmora
    init.restype = ctypes.py_object
    try:
        init()
    except ImportError:
        pass
    print("done", flush=True)


if __name__ == "__main__":
    main()
