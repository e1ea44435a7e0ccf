"""Thousands of calls of every path, counting what they leave behind.

After a warm-up, each kind of call is repeated and three counts are taken
before and after: the reference counts of the arguments (and of their
types), the interpreter's allocated blocks, and the bytes in use on the C
heap, where the module's own buffers live.  A leak of one object or one
buffer per call shows up as thousands; the margins below only absorb the
interpreter's own caches settling.
"""

from __future__ import annotations

import os
from pathlib import Path

from platforms import needs_cpython
from .stress_support import each_path_with_failing_execs

CALLS = int(os.environ.get("VELMORA_STRESS_CALLS", "2000"))
# The smallest leak, one block per call, is CALLS blocks; half of that leaves
# room for the interpreter's caches (an unraisable report on 3.12 settles
# around 200 blocks) without letting a per-call leak through.
BLOCK_MARGIN = CALLS // 2
HEAP_MARGIN = 16 * 1024  # bytes; a 32-byte buffer per call would be ~100 KiB

MEASURE = """
import ctypes, gc

sys.path.insert(0, {here!r})
from call_pool import IntNamed, OddStr, RaisingStr, SelfNamed, call_direct

class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena ordblks smblks hblks hblkhd usmblks "
                 "fsmblks uordblks fordblks keepcost").split()]

libc = ctypes.CDLL(None)
if hasattr(libc, "mallinfo2"):
    libc.mallinfo2.restype = Mallinfo2

    def heap_in_use():
        info = libc.mallinfo2()
        return info.uordblks + info.hblkhd
else:
    # Only glibc counts its heap (musl has no mallinfo2); the reference
    # counts and the interpreter's blocks are still compared.
    def heap_in_use():
        return 0

# Under AddressSanitizer its own allocator serves malloc, and glibc's
# arenas stay empty: ask the allocator that holds the blocks.
if hasattr(libc, "__sanitizer_get_current_allocated_bytes"):
    libc.__sanitizer_get_current_allocated_bytes.restype = ctypes.c_size_t
    heap_in_use = libc.__sanitizer_get_current_allocated_bytes

sys.unraisablehook = lambda report: None
# Hooks stay for the life of the process: this one refuses only while the
# cases "refused by a hook" run.
refusing = [False]

def refuse_launches(event, args):
    if refusing[0] and event == "velmora.start_pipeline":
        raise PermissionError("refused")

sys.addaudithook(refuse_launches)
quick, missing, noexec = {dirs!r}
url = "localhost:9092"
# (name, current directory, args, kwargs, fails with); a started agent is
# reaped after each call.
launching = [
    ("started", quick, (url,), None, None),
    ("agent missing", missing, (url,), None, RuntimeError),
    ("agent not executable", noexec, (url,), None, RuntimeError),
    ("nul character", quick, ("a\\0b",), None, RuntimeError),
]
# Bound without fault: these end in the cheap failure of a missing agent.
binding = [
    ("keyword", missing, (), {{"kafka_url": url}}, RuntimeError),
    ("str subclass", missing, (OddStr("sub"),), None, RuntimeError),
    ("too many positional", quick, (url, url), None, TypeError),
    ("unexpected keyword", quick, (), {{"url": url}}, TypeError),
    ("unprintable keyword", quick, (), {{RaisingStr("k"): url}}, TypeError),
    ("surrogate keyword", quick, (), {{"\\udc80": url}}, TypeError),
    ("keyword not str", quick, (), {{1: url}}, TypeError),
    ("multiple values", quick, (url,), {{"kafka_url": url}}, TypeError),
    ("missing", quick, (), None, TypeError),
    ("not str", quick, (5,), None, TypeError),
    ("no type name", quick, (IntNamed(),), None, TypeError),
    ("endless type name", quick, (SelfNamed(),), None, TypeError),
    ("surrogate value", quick, ("\\udc80",), None, UnicodeEncodeError),
    # From a directory with an agent: a launch the hook let through would start one.
    ("refused by a hook", quick, (url,), None, PermissionError),
    ("refused by a hook, str subclass", quick, (OddStr("sub"),), None, PermissionError),
]

def measure(name, cwd, args, kwargs, fails_with):
    os.chdir(cwd)
    refusing[0] = name.startswith("refused by a hook")
    tracked = list(args) + list((kwargs or {{}}).keys()) + list((kwargs or {{}}).values())
    tracked += [type(obj) for obj in tracked] + [args] + ([kwargs] if kwargs is not None else [])

    def once():
        try:
            call_direct(args, kwargs)
        except Exception as error:
            assert type(error) is fails_with, (name, error)
        else:
            assert fails_with is None, name
            os.wait()

    for _ in range(50):
        once()
    gc.collect()
    def reference_counts():
        return [sys.getrefcount(obj) for obj in tracked]

    refs = reference_counts()
    blocks = sys.getallocatedblocks()
    heap = heap_in_use()
    for _ in range({calls}):
        once()
    gc.collect()
    return dict(
        refs=[after - before for after, before in zip(reference_counts(), refs)],
        blocks=sys.getallocatedblocks() - blocks,
        heap=heap_in_use() - heap,
    )

cases = launching + (binding if {binding!r} else [])
emit(results={{case[0]: measure(*case) for case in cases}}, fds=len(open_fds()),
     children=children())
"""


@needs_cpython("sys.getrefcount and sys.getallocatedblocks")
@each_path_with_failing_execs
def test_calls_leave_nothing_behind(run_python, path_env, creation_path, layouts, quick_agent):
    # The binding does not depend on the creation path: measured once.
    source = MEASURE.format(
        here=str(Path(__file__).resolve().parent),
        dirs=(str(quick_agent), str(layouts.missing), str(layouts.noexec)),
        calls=CALLS,
        binding=creation_path == "posix_spawnp",
    )
    # The interpreter's own allocator, which is what counts blocks.
    env = {**path_env, "PYTHONMALLOC": None, "VELMORA_TEST_CALL_LOG": None}
    report = run_python(source, env=env).json()

    leaks = {}
    for name, counts in report["results"].items():
        if any(counts["refs"]) or counts["blocks"] > BLOCK_MARGIN or counts["heap"] > HEAP_MARGIN:
            leaks[name] = counts
    assert leaks == {}
    assert report["children"] == []
