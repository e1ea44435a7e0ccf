"""What the load tests share beside their fixtures (tests/stress/conftest.py): the
creation paths' calls, the directory layouts, and reading probe records left by
the agents of a fresh interpreter.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path
from typing import List

import pytest

from emulation import needs_spawn_exec_report
from platforms import PATH_MARKS

CREATION_CALL = {"fork-and-exec": "vfork", "posix_spawnp": "posix_spawnp"}

AGENT = b"../target/release/agent"


# In place of the fixture's own parameters, for tests whose launches fail on
# purpose: on the posix_spawnp path a failed exec shows only where
# posix_spawnp reports it.
each_path_with_failing_execs = pytest.mark.parametrize(
    "creation_path",
    [
        pytest.param(
            path,
            marks=(*PATH_MARKS[path], needs_spawn_exec_report)
            if call == "posix_spawnp"
            else PATH_MARKS[path],
        )
        for path, call in CREATION_CALL.items()
    ],
    indirect=True,
)


def assert_path_taken(fake_libc, creation_path: str) -> None:
    """Every child the module created came from the expected call."""
    made = [line.split()[0] for line in fake_libc.creations()]
    assert made, "the module created no child at all"
    assert set(made) == {CREATION_CALL[creation_path]}


@dataclass(frozen=True)
class Layouts:
    """Current directories for a fresh interpreter, one per launch outcome.

    ``agent``:   ../target/release/agent is the probe (the ``probe`` fixture)
    ``missing``: nothing at ../target/release/agent (ENOENT)
    ``noexec``:  a file there without execute permission (EACCES)
    """

    agent: Path
    missing: Path
    noexec: Path


def record_urls(records) -> List[bytes]:
    """The URL each recorded agent was started with, checking the rest of argv."""
    urls = []
    for record in records:
        assert record.argv[:2] == [AGENT, b"--kafka-url"] and len(record.argv) == 3, record.argv
        urls.append(record.argv[2])
    return urls


def failure(errno_value: int) -> list:
    """An ``outcome()`` value (see the snippet prelude) for an OS error."""
    return [
        "RuntimeError",
        [f"Failed to start agent: {os.strerror(errno_value)} (os error {errno_value})"],
    ]


NUL_OUTCOME = ["RuntimeError", ["Failed to start agent: nul byte found in provided data"]]
