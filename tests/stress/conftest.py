"""The load tests' fixtures: both creation paths, extra directory layouts, the
fault-injection library.

The session-wide ones (``helpers``, ``probe``, ``run_python``, ``fake_libc``,
``quick_agent``) come from the suite's conftest.
"""

from __future__ import annotations

import shutil
import stat
from pathlib import Path
from typing import Dict

import pytest

from emulation import build_preload
from platforms import PATH_MARKS, PATH_VERSIONS
from .stress_support import Layouts

HELPERS_SOURCE = Path(__file__).resolve().parent.parent / "helpers"


@pytest.fixture(params=[pytest.param(path, marks=PATH_MARKS[path]) for path in PATH_VERSIONS])
def creation_path(request) -> str:
    return request.param


@pytest.fixture
def path_env(fake_libc, creation_path) -> Dict[str, object]:
    """Environment that makes a fresh interpreter take ``creation_path``."""
    return fake_libc.env(PATH_VERSIONS[creation_path])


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


@pytest.fixture(scope="session")
def fault_library(tmp_path_factory) -> Path:
    return build_preload(
        HELPERS_SOURCE / "fault_injection.c", tmp_path_factory.mktemp("fault-injection")
    )
