"""Sessions that run at once, through tools/sessions.py as `make test` runs them.

A stand-in noxfile has two sessions that need the same entry of a cache of
their own, built by a stand-in builder that takes a second; both reach it
together. The entry is built once, and a failed build leaves nothing the
other session takes for finished.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SESSIONS = ROOT / "tools" / "sessions.py"

NOXFILE = """
import json, os, sys, time
from pathlib import Path

import nox

sys.path.insert(0, {tools!r})
import cache

WORK = Path({work!r})


def meet(session):
    # Both sessions ask for the entry together, or the case shows nothing.
    (WORK / "meeting" / session.name).touch()
    deadline = time.monotonic() + 60
    while len(list((WORK / "meeting").iterdir())) < 2:
        if time.monotonic() > deadline:
            session.error("the other session never came")
        time.sleep(0.01)


def build(partial):
    with open(WORK / "builds", "a") as builds:
        builds.write("built\\n")
    found = sorted(path.name for path in partial.iterdir())
    (partial / "half").touch()
    # Long enough for the other session to ask meanwhile.
    time.sleep(1)
    if os.environ.get("STAND_IN_FAILS") == "first" and not (WORK / "failed").exists():
        (WORK / "failed").touch()
        raise RuntimeError("the stand-in builder failed")
    (partial / "whole").touch()
    return {{"found at the start": found}}


def use(session):
    session.log("arguments: " + json.dumps(session.posargs))
    if os.environ.get("STAND_IN_MEETS"):
        meet(session)
    found = cache.prepare(WORK / "cache" / "entry-KEY", build)
    assert (Path(found["path"]) / "whole").exists()
    session.log("manifest: " + json.dumps(found))


for name in ("first", "second"):
    tags = ["emulated"] if name in os.environ.get("STAND_IN_EMULATED", "").split() else []
    nox.session(name=name, python=False, tags=tags)(use)
"""


@pytest.fixture
def stand_in(tmp_path):
    (tmp_path / "meeting").mkdir()
    noxfile = tmp_path / "noxfile.py"
    noxfile.write_text(NOXFILE.format(tools=str(ROOT / "tools"), work=str(tmp_path)))

    def run(*arguments: str, jobs: int = 2, **env: str) -> subprocess.CompletedProcess:
        command = [sys.executable, str(SESSIONS), f"--jobs={jobs}", f"--logs={tmp_path / 'logs'}"]
        return subprocess.run(
            [*command, "-f", str(noxfile), *arguments],
            # The sessions' times are kept beside the cache: the stand-in's own.
            env={**os.environ, "VELMORA_CACHE": str(tmp_path / "shared"), **env},
            capture_output=True,
            text=True,
            timeout=300,
        )

    return run


def _summary(tmp_path: Path) -> dict:
    record = json.loads((tmp_path / "logs" / "summary.json").read_text())
    return {outcome["session"]: outcome for outcome in record["sessions"]}


def _manifests(tmp_path: Path, sessions) -> list:
    found = []
    for session in sessions:
        log = (tmp_path / "logs" / f"{session}.log").read_text()
        [line] = [line for line in log.splitlines() if "manifest: " in line]
        found.append(json.loads(line.split("manifest: ", 1)[1]))
    return found


def test_two_sessions_that_need_one_entry_build_it_once(stand_in, tmp_path):
    done = stand_in(STAND_IN_MEETS="1")

    assert done.returncode == 0, done.stdout + done.stderr
    assert (tmp_path / "builds").read_text() == "built\n"
    outcomes = _summary(tmp_path)
    assert {name: outcome["result"] for name, outcome in outcomes.items()} == {
        "first": "success",
        "second": "success",
    }
    # At once, not one after the other: each began before the other ended.
    first, second = outcomes["first"], outcomes["second"]
    assert first["started"] < second["started"] + second["seconds"]
    assert second["started"] < first["started"] + first["seconds"]
    # Each took the one build's manifest.
    assert len({json.dumps(found, sort_keys=True) for found in _manifests(tmp_path, outcomes)}) == 1


def test_a_failed_build_leaves_nothing_the_other_session_takes(stand_in, tmp_path):
    done = stand_in(STAND_IN_MEETS="1", STAND_IN_FAILS="first")

    assert done.returncode == 1, done.stdout + done.stderr
    outcomes = _summary(tmp_path)
    results = sorted(outcome["result"] for outcome in outcomes.values())
    assert results == ["failed", "success"]
    # The one that waited built the entry again, from an empty tree.
    assert (tmp_path / "builds").read_text() == "built\n" * 2
    [passed] = [name for name, outcome in outcomes.items() if outcome["result"] == "success"]
    [found] = _manifests(tmp_path, [passed])
    assert found["found at the start"] == []
    # The summary ends with the failed session's log.
    [failed] = set(outcomes) - {passed}
    assert f"the end of {tmp_path / 'logs' / failed}.log" in done.stdout
    assert done.stdout.rstrip().endswith(f"nox > Session {failed} failed.")
    assert "the stand-in builder failed" in done.stdout


@pytest.mark.parametrize(
    "arguments, ran, posargs",
    [
        ([], ["first", "second"], []),
        (["-s", "second"], ["second"], []),
        (["-k", "fir"], ["first"], []),
        (["-s", "first", "second", "--", "-k", "launch"], ["first", "second"], ["-k", "launch"]),
    ],
)
def test_nox_arguments_select_and_reach_the_sessions(stand_in, tmp_path, arguments, ran, posargs):
    done = stand_in(*arguments)

    assert done.returncode == 0, done.stdout + done.stderr
    assert sorted(_summary(tmp_path)) == ran
    for session in ran:
        log = (tmp_path / "logs" / f"{session}.log").read_text()
        assert f"arguments: {json.dumps(posargs)}" in log
    assert (tmp_path / "builds").read_text() == "built\n"


@pytest.mark.parametrize("jobs, shown", [(1, True), (2, False)])
def test_output_is_shown_only_when_sessions_run_one_at_a_time(stand_in, jobs, shown):
    done = stand_in(jobs=jobs)

    assert done.returncode == 0, done.stdout + done.stderr
    assert ("nox > Running session first" in done.stdout) is shown
    for session in ("first", "second"):
        assert f"sessions > {session}: started" in done.stdout
        assert f"sessions > {session}: success in " in done.stdout


@pytest.mark.parametrize(
    "times, emulated, order",
    [
        (None, "", ["first", "second"]),
        (None, "second", ["second", "first"]),
        ({"first": 5.0, "second": 50.0}, "", ["second", "first"]),
        # A time measured here counts for more than the guess.
        ({"first": 700.0, "second": 50.0}, "second", ["first", "second"]),
    ],
)
def test_the_longest_sessions_start_first(stand_in, tmp_path, times, emulated, order):
    record = tmp_path / "shared" / "session-times.json"
    if times is not None:
        record.parent.mkdir()
        record.write_text(json.dumps(times))
    done = stand_in(jobs=1, STAND_IN_EMULATED=emulated)

    assert done.returncode == 0, done.stdout + done.stderr
    started = [
        line[len("sessions > ") :].split(":")[0]
        for line in done.stdout.splitlines()
        if line.startswith("sessions > ") and ": started (" in line
    ]
    assert started == order
    # Each one's time of this run is kept for the next.
    kept = json.loads(record.read_text())
    assert {name: kept[name] for name in order} == {
        name: outcome["seconds"] for name, outcome in _summary(tmp_path).items()
    }
