"""`make run KAFKA_URL=...`: the URL reaches the agent as it was typed.

make expands `$` in a variable's value wherever the value is used, so the
run target has to carry the URL past make untouched. These run the
repository's own Makefile and example through make, in a tree of their own
laid out as make run expects it: `examples/` holds the example,
`target/release/agent` is the probe, and `.venv/bin/python` starts this
interpreter, the one with the module under test installed. make is told not
to remake the environment and the agent (`-o`), so nothing is built.
"""

from __future__ import annotations

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import AGENT_PATH, SUBPROCESS_TIMEOUT
from emulation import EMULATED

ROOT = Path(__file__).resolve().parents[1]
MAKE = shutil.which("make")

pytestmark = [
    pytest.mark.skipif(MAKE is None, reason="make is not on PATH"),
    pytest.mark.skipif(
        EMULATED, reason="make run starts the interpreter directly, which only the emulator can run"
    ),
]

URLS = {
    "the issue's, $HOME": 'a b; $HOME "q"',
    "a make function": "a $(shell id -un) b",
    "braces": "${HOME}:9092",
    "doubled dollar": "broker$$1",
    "unterminated reference": "$(",
    "quotes": "'single' \"double\" `back`",
    "spaces inside and after": "broker one:9092  ",
    "leading dash": "-x",
    "looks like the option": "--kafka-url=other",
    "help": "--help",
    "comment sign": "a#b",
    "backslashes": "a\\b\\",
    "empty": "",
}

# The variables through which an outer make (`make test`) would hand its own
# options and command-line variables to this one.
OUTER_MAKE = ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES", "KAFKA_URL")


@pytest.fixture
def run_tree(probe):
    """``probe.root`` laid out for make run; returns a function that runs it."""
    examples = probe.root / "examples"
    examples.mkdir()
    shutil.copy2(ROOT / "examples" / "start_agent.py", examples)
    # Read by the Makefile's list of sources, which make evaluates whatever
    # the target.
    (probe.root / "src").mkdir()
    python = probe.root / ".venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text(f'#!/bin/sh\nexec {shlex.quote(sys.executable)} "$@"\n')
    python.chmod(0o755)

    def run(*variables: str, env=None) -> subprocess.CompletedProcess:
        full_env = {k: v for k, v in os.environ.items() if k not in OUTER_MAKE}
        full_env.update(env or {})
        command = [MAKE, "-f", str(ROOT / "Makefile"), "-o", "venv", "-o", "agent", "run"]
        return subprocess.run(
            [*command, *variables],
            cwd=probe.root,
            env=full_env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=SUBPROCESS_TIMEOUT,
        )

    return run


def check_started(probe, done, url: str) -> None:
    assert done.returncode == 0, done.stderr
    [record] = probe.wait()
    assert record.argv == [AGENT_PATH, b"--kafka-url", url.encode()]
    assert record.cwd == os.fsencode(probe.root / "examples")
    # The example waited for the agent and says how it ended.
    assert re.search(rf"^agent {record.pid} exited with status 0$", done.stdout, re.MULTILINE)


@pytest.mark.parametrize("url", list(URLS.values()), ids=list(URLS))
def test_url_on_the_command_line_reaches_the_agent_as_written(probe, run_tree, url):
    check_started(probe, run_tree(f"KAFKA_URL={url}"), url)


def test_url_from_the_environment_reaches_the_agent_as_written(probe, run_tree):
    url = "a $(shell id -un) $HOME b"
    check_started(probe, run_tree(env={"KAFKA_URL": url}), url)


def test_without_a_url_the_agent_gets_the_default(probe, run_tree):
    check_started(probe, run_tree(), "localhost:9092")
