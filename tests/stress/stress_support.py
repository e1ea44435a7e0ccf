"""What the load tests share: both creation paths, extra directory layouts,
the fault-injection library, and reading probe records left by the agents
of a fresh interpreter.

Test modules here import the fixtures they use from this module; the
session-wide ones (``helpers``, ``probe``, ``run_python``, ``fake_libc``)
come from the suite's conftest.
"""

from __future__ import annotations

import os
import shutil
import stat
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List

import pytest

from emulation import build_preload, needs_spawn_exec_report

# PATH_VERSIONS, for the test modules here: the version text the preloaded
# C library reports, per creation path (None: the real one).
from platforms import PATH_MARKS, PATH_VERSIONS  # noqa: F401

HELPERS_SOURCE = Path(__file__).resolve().parent.parent / "helpers"

CREATION_CALL = {"fork-and-exec": "vfork", "posix_spawnp": "posix_spawnp"}

AGENT = b"../target/release/agent"


@pytest.fixture(params=[pytest.param(path, marks=PATH_MARKS[path]) for path in PATH_VERSIONS])
def creation_path(request) -> str:
    return request.param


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


@pytest.fixture
def path_env(fake_libc, creation_path) -> Dict[str, object]:
    """Environment that makes a fresh interpreter take ``creation_path``."""
    return fake_libc.env(PATH_VERSIONS[creation_path])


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


@pytest.fixture
def layouts(probe, tmp_path) -> Layouts:
    missing = tmp_path / "missing" / "work"
    missing.mkdir(parents=True)
    noexec_root = tmp_path / "noexec"
    (noexec_root / "target" / "release").mkdir(parents=True)
    agent = noexec_root / "target" / "release" / "agent"
    shutil.copy2(probe.agent, agent)
    agent.chmod(stat.S_IRUSR | stat.S_IWUSR | stat.S_IRGRP | stat.S_IROTH)
    (noexec_root / "work").mkdir()
    return Layouts(agent=probe.work, missing=missing, noexec=noexec_root / "work")


@pytest.fixture
def quick_agent(tmp_path) -> Path:
    """A current directory whose agent is ``true``: for thousands of launches."""
    release = tmp_path / "quick" / "target" / "release"
    release.mkdir(parents=True)
    true = shutil.which("true")
    assert true is not None
    (release / "agent").symlink_to(true)
    work = tmp_path / "quick" / "work"
    work.mkdir()
    return work


@pytest.fixture(scope="session")
def fault_library(tmp_path_factory) -> Path:
    return build_preload(
        HELPERS_SOURCE / "fault_injection.c", tmp_path_factory.mktemp("fault-injection")
    )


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
