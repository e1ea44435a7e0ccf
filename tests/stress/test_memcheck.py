"""Every path of the module under valgrind memcheck (the slow part).

Runs only with VELMORA_MEMCHECK=1, and then needs valgrind:

    VELMORA_MEMCHECK=1 pytest tests/stress/test_memcheck.py

memcheck_calls.py makes every kind of call on one creation path, in an
interpreter that allocates with plain malloc (PYTHONMALLOC=malloc) so that
memcheck sees each object.  Every process gets its own log: the interpreter
and the children it creates (valgrind runs each vfork child as a fork, and
the C library's posix_spawnp child too), which run under valgrind until
their exec.

What fails the test:
* an invalid read, write, free or jump anywhere, in any of those processes;
* any other memcheck error with a frame in the module;
* a definitely lost block allocated by the module, in the interpreter,
  except the one method record that initialization allocates and never
  frees by design (the function object points at it for the process's life).
The interpreter's own findings (uninitialised values in its start-up, its
blocks lost at exit) are left to it.
"""

from __future__ import annotations

import ctypes
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path
from typing import List, NamedTuple

import pytest

from platforms import PATH_VERSIONS

pytestmark = pytest.mark.skipif(
    os.environ.get("VELMORA_MEMCHECK") != "1",
    reason="the memcheck run is separate: set VELMORA_MEMCHECK=1",
)

SCRIPT = Path(__file__).resolve().parent / "memcheck_calls.py"
INVALID = (
    "Invalid read",
    "Invalid write",
    "Invalid free",
    "Mismatched free",
    "Jump to the invalid address",
    "Source and destination overlap",
)
DEFINITELY_LOST = re.compile(
    r"^([\d,]+)(?: \([^)]*\))? bytes in ([\d,]+) blocks are definitely lost"
)


class _MethodDef(ctypes.Structure):
    """PyMethodDef's layout, for its size on this machine."""

    _fields_ = [
        ("ml_name", ctypes.c_char_p),
        ("ml_meth", ctypes.c_void_p),
        ("ml_flags", ctypes.c_int),
        ("ml_doc", ctypes.c_char_p),
    ]


METHOD_RECORD_SIZE = ctypes.sizeof(_MethodDef)


class Finding(NamedTuple):
    pid: int
    headline: str
    frames: List[str]

    @property
    def in_module(self) -> bool:
        return any("velmora" in frame and ".so" in frame for frame in self.frames)

    def __str__(self) -> str:
        return "\n".join([f"[{self.pid}] {self.headline}", *self.frames[:12]])


def findings(log: Path) -> List[Finding]:
    """The error and leak records of one memcheck log."""
    found = []
    pid = int(log.name.split(".")[1])
    for block in re.split(r"^==\d+== *$", log.read_text(errors="replace"), flags=re.M):
        lines = [re.sub(r"^==\d+== ?", "", line) for line in block.strip().splitlines()]
        if len(lines) < 2 or not lines[1].lstrip().startswith("at "):
            continue
        found.append(Finding(pid, lines[0], [line.strip() for line in lines[1:]]))
    return found


def is_method_record(finding: Finding) -> bool:
    lost = DEFINITELY_LOST.match(finding.headline)
    return (
        lost is not None
        and int(lost.group(1).replace(",", "")) == METHOD_RECORD_SIZE
        and int(lost.group(2).replace(",", "")) == 1
        and any("PyInit_velmora" in frame for frame in finding.frames)
    )


def test_every_path_under_memcheck(fake_libc, creation_path, layouts, quick_agent, tmp_path):
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        pytest.fail("VELMORA_MEMCHECK=1 needs valgrind on PATH")
    logs = tmp_path / "memcheck"
    logs.mkdir()
    env = dict(os.environ)
    for name, value in fake_libc.env(PATH_VERSIONS[creation_path]).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = str(value)
    env.pop("VELMORA_TEST_CALL_LOG")
    env["PYTHONMALLOC"] = "malloc"
    command = [
        valgrind,
        "--tool=memcheck",
        "--leak-check=full",
        "--show-leak-kinds=definite",
        "--num-callers=40",
        f"--log-file={logs}/vg.%p.log",
        sys.executable,
        str(SCRIPT),
        str(quick_agent),
        str(layouts.missing),
        str(layouts.noexec),
    ]
    run = subprocess.Popen(
        command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    stdout, stderr = run.communicate(timeout=1800)
    assert run.returncode == 0, stderr.decode(errors="replace")
    assert stdout == b"done\n"

    interpreter = logs / f"vg.{run.pid}.log"
    assert interpreter.exists()
    problems, method_records = [], 0
    for log in sorted(logs.iterdir()):
        for finding in findings(log):
            if finding.headline.startswith(INVALID):
                problems.append(finding)
            elif DEFINITELY_LOST.match(finding.headline):
                # A child copied from its parent inherits every block; only
                # the interpreter's own account of its heap counts.
                if log != interpreter or not finding.in_module:
                    continue
                if is_method_record(finding) and method_records == 0:
                    method_records += 1
                else:
                    problems.append(finding)
            elif finding.in_module:
                problems.append(finding)
    assert not problems, "\n\n".join(map(str, problems))
    # The run did look at the module: its one deliberate block was seen.
    assert method_records == 1
