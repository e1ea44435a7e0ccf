"""Runs the sessions that nox selects, as many at a time as asked, each in a nox process of
its own that selects only it, and says how each ended.

    python tools/sessions.py [--jobs=N] [--logs=DIR] [NOX ARGUMENTS...]

The NOX ARGUMENTS are nox's own, as `make test NOX_ARGS=...` gives them:
nox lists the sessions they select (``nox --list --json``), and each
selected session runs with the same arguments, its own name in place of
the selection. ``--jobs``: how many run at once, by default one per core
this process may use; at 1 they run one after another. They start longest
first, as long as each took when it last passed on this machine (kept
beside the cache), a session under emulation first where none is known. Each session's
output goes to ``DIR/NAME.log`` (``build/sessions`` in the clone); the
terminal gets a line when a session starts and when it ends. When one
session runs at a time its output is shown as well. Last comes a summary
of every session (its outcome, time, CPU time and log), the tail of each
failed one's log, and ``summary.json`` beside the logs; the exit status is
1 if any session failed.

The sessions share what they build through locks of their own (the cache's
entries, the wheels, the host's packages), so any of them may run beside
any other.
"""

from __future__ import annotations

import argparse
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import IO, Dict, List, Sequence, Tuple

import cache

REPO = Path(__file__).resolve().parents[1]
LOGS = REPO / "build" / "sessions"
# Lines of a failed session's log shown at the end.
TAIL = 40
# Arguments that make nox list or explain instead of run: passed to it as they are.
NOT_RUNNING = {"-l", "--list", "--list-sessions", "--usage", "-h", "--help", "--version"}


def split_arguments(arguments: Sequence[str]) -> Tuple[List[str], List[str], bool]:
    """nox's arguments without its selection of sessions (``-s``, ``-k``, ``-t``), the
    arguments after ``--`` for the sessions, and whether ``-x`` asks to stop at the
    first failure."""
    arguments = list(arguments)
    posargs: List[str] = []
    if "--" in arguments:
        at = arguments.index("--")
        arguments, posargs = arguments[:at], arguments[at + 1 :]
    selection = argparse.ArgumentParser(add_help=False, allow_abbrev=False)
    selection.add_argument("-s", "-e", "--sessions", "--session", nargs="*")
    selection.add_argument("-k", "--keywords")
    selection.add_argument("-t", "--tags", nargs="*")
    selection.add_argument("-x", "--stop-on-first-error", action="store_true")
    known, rest = selection.parse_known_args(arguments)
    if known.stop_on_first_error:
        rest.append("--stop-on-first-error")
    return rest, posargs, known.stop_on_first_error


def nox_command() -> List[str]:
    return [sys.executable, "-m", "nox"]


def selected(arguments: Sequence[str]) -> List[Tuple[str, List[str]]]:
    """The sessions that ``arguments`` (before any ``--``) select, with their tags, in
    nox's order."""
    own = list(arguments[: arguments.index("--")] if "--" in arguments else arguments)
    listed = subprocess.run(
        [*nox_command(), *own, "--list", "--json"],
        stdout=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        cwd=REPO,
        text=True,
    )
    if listed.returncode != 0:
        raise SystemExit(listed.returncode)
    # The noxfile's own module docstring may come before the listing.
    listing = json.loads(listed.stdout.splitlines()[-1])
    return [(session["session"], list(session.get("tags") or [])) for session in listing]


# Where the sessions' last times are kept: beside the cache the sessions share, so
# that a fresh clone on the same machine starts its longest sessions first too.
TIMES = cache.cache_dir() / "session-times.json"
# A session never timed here: one under emulation is expected to take about as
# long as the longest (minutes under qemu-user), any other about a minute.
UNTIMED = {"emulated": 600.0}
UNTIMED_DEFAULT = 60.0


def recorded_times(where: Path = TIMES) -> Dict[str, float]:
    try:
        times = json.loads(where.read_text())
    except (OSError, ValueError):
        return {}
    if not isinstance(times, dict):
        return {}
    return {name: float(seconds) for name, seconds in times.items()}


def longest_first(sessions: List[Tuple[str, List[str]]], times: Dict[str, float]) -> List[str]:
    """The sessions, those expected to take longest first: started late, a long one
    would end alone while the other jobs wait. Ties keep nox's order."""

    def expected(session: Tuple[str, List[str]]) -> float:
        name, tags = session
        if name in times:
            return times[name]
        return max([UNTIMED.get(tag, UNTIMED_DEFAULT) for tag in tags] or [UNTIMED_DEFAULT])

    return [name for name, _ in sorted(sessions, key=lambda session: -expected(session))]


def record_times(outcomes: Sequence["Outcome"], where: Path = TIMES) -> None:
    """Keeps each finished session's time for the next run's order; runs of other
    clones may write meanwhile, so the record is read again and replaced whole."""
    try:
        where.parent.mkdir(parents=True, exist_ok=True)
        times = recorded_times(where)
        times.update({o.session: o.seconds for o in outcomes if o.result == "success"})
        temporary = where.with_name(f".{where.name}.{os.getpid()}")
        temporary.write_text(json.dumps(times, indent=2, sort_keys=True) + "\n")
        os.replace(temporary, where)
    except OSError:
        pass  # only the order of the next run is lost


@dataclass
class Outcome:
    session: str
    result: str  # nox's: success, skipped, failed, aborted; or "interrupted"
    seconds: float
    cpu_seconds: float
    log: str
    started: float  # seconds after the run started
    reason: str = ""

    @property
    def failed(self) -> bool:
        return self.result not in ("success", "skipped")


def duration(seconds: float) -> str:
    minutes, seconds = divmod(round(seconds), 60)
    return f"{minutes}:{seconds:02d}"


class Terminal:
    """The lines the terminal gets, whole, from whichever thread."""

    def __init__(self, stream: IO[str]) -> None:
        self.stream = stream
        self.lock = threading.Lock()

    def line(self, text: str) -> None:
        with self.lock:
            self.stream.write(text + "\n")
            self.stream.flush()

    def write(self, text: str) -> None:
        with self.lock:
            self.stream.write(text)
            self.stream.flush()


def _exit_code(status: int) -> int:
    if os.WIFSIGNALED(status):
        return -os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


def _relative(path: Path) -> str:
    try:
        return str(path.relative_to(Path.cwd()))
    except ValueError:
        return str(path)


class Run:
    def __init__(
        self,
        sessions: List[str],
        options: List[str],
        posargs: List[str],
        jobs: int,
        logs: Path,
        stop_on_failure: bool,
        terminal: Terminal,
    ) -> None:
        self.sessions = sessions
        self.options = options
        self.posargs = posargs
        self.jobs = max(1, min(jobs, len(sessions)))
        self.logs = logs
        self.stop_on_failure = stop_on_failure
        self.terminal = terminal
        # One at a time, a session's output is shown as it comes, as nox alone shows it.
        self.shown = self.jobs == 1
        self.outcomes: Dict[str, Outcome] = {}
        self.stopping = threading.Event()
        self.start = time.monotonic()
        self.reports = tempfile.TemporaryDirectory()

    def command(self, session: str, report: Path) -> List[str]:
        command = [*nox_command(), *self.options, "--report", str(report), "-s", session]
        return command + (["--", *self.posargs] if self.posargs else [])

    def one(self, number: int, session: str) -> Outcome:
        log = self.logs / f"{session}.log"
        report = Path(self.reports.name) / f"{number}.json"
        count = f"{number}/{len(self.sessions)}"
        self.terminal.line(f"sessions > {session}: started ({count})")
        started = time.monotonic()
        command = self.command(session, report)
        with open(log, "w", encoding="utf-8", errors="replace") as out:
            out.write("$ " + " ".join(command) + "\n")
            out.flush()
            process = subprocess.Popen(
                command,
                cwd=REPO,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE if self.shown else out,
                stderr=subprocess.STDOUT,
            )
            if self.shown:
                assert process.stdout is not None
                for chunk in iter(lambda: process.stdout.read1(65536), b""):  # type: ignore
                    text = chunk.decode("utf-8", errors="replace")
                    out.write(text)
                    self.terminal.write(text)
                process.stdout.close()
            # wait4: the CPU time of the session's whole tree that it waited for.
            _, status, usage = os.wait4(process.pid, 0)
            process.returncode = _exit_code(status)
        seconds = time.monotonic() - started
        result, reason = self.result(report, process.returncode)
        outcome = Outcome(
            session=session,
            result=result,
            seconds=round(seconds, 1),
            cpu_seconds=round(usage.ru_utime + usage.ru_stime, 1),
            log=str(log),
            started=round(started - self.start, 1),
            reason=reason,
        )
        about = f" ({reason})" if reason and result != "success" else ""
        self.terminal.line(
            f"sessions > {session}: {result} in {duration(seconds)}{about}; log {_relative(log)}"
        )
        return outcome

    def result(self, report: Path, returncode: int) -> Tuple[str, str]:
        """nox's result for the session, from its report; a failure where it ended badly
        or wrote none."""
        try:
            [entry] = json.loads(report.read_text())["sessions"]
            result, reason = entry["result"], entry.get("reason") or ""
        except (OSError, ValueError, KeyError, TypeError):
            result, reason = "failed", f"nox ended with {returncode} and reported nothing"
        if returncode != 0 and result in ("success", "skipped"):
            result, reason = "failed", f"nox ended with {returncode}"
        return result, reason

    def worker(self, waiting: "queue.Queue[Tuple[int, str]]") -> None:
        while not self.stopping.is_set():
            try:
                number, session = waiting.get_nowait()
            except queue.Empty:
                return
            outcome = self.one(number, session)
            self.outcomes[session] = outcome
            if outcome.failed and self.stop_on_failure:
                self.stopping.set()

    def run(self) -> int:
        self.logs.mkdir(parents=True, exist_ok=True)
        waiting: "queue.Queue[Tuple[int, str]]" = queue.Queue()
        for number, session in enumerate(self.sessions, 1):
            waiting.put((number, session))
        workers = [
            threading.Thread(target=self.worker, args=(waiting,), daemon=True)
            for _ in range(self.jobs)
        ]
        self.terminal.line(
            f"sessions > {len(self.sessions)} session(s), {self.jobs} at a time; "
            f"logs in {_relative(self.logs)}"
        )
        interrupted = False
        try:
            for worker in workers:
                worker.start()
            for worker in workers:
                while worker.is_alive():
                    worker.join(0.5)
        except KeyboardInterrupt:
            # The sessions had the terminal's interrupt too; their ends are waited for.
            interrupted = True
            self.stopping.set()
            for worker in workers:
                worker.join(30)
        self.summary(interrupted)
        self.reports.cleanup()
        record_times(list(self.outcomes.values()))
        failed = any(outcome.failed for outcome in self.outcomes.values())
        return 130 if interrupted else int(failed)

    def summary(self, interrupted: bool) -> None:
        wall = time.monotonic() - self.start
        outcomes = [self.outcomes[s] for s in self.sessions if s in self.outcomes]
        unfinished = [s for s in self.sessions if s not in self.outcomes]
        counts: Dict[str, int] = {}
        for outcome in outcomes:
            counts[outcome.result] = counts.get(outcome.result, 0) + 1
        width = max(len(session) for session in ["session", *self.sessions])
        lines = ["", f"sessions > summary: {duration(wall)} for {len(self.sessions)} session(s)"]
        lines.append(f"  {'session':{width}}  outcome  time   cpu    log")
        for outcome in outcomes:
            lines.append(
                f"  {outcome.session:{width}}  {outcome.result:7}  {duration(outcome.seconds):>5}"
                f"  {duration(outcome.cpu_seconds):>5}  {_relative(Path(outcome.log))}"
            )
        for session in unfinished:
            lines.append(f"  {session:{width}}  {'not run' if not interrupted else 'stopped'}")
        cpu = sum(outcome.cpu_seconds for outcome in outcomes)
        tally = ", ".join(f"{count} {result}" for result, count in sorted(counts.items()))
        lines.append(
            f"sessions > {tally or 'none ran'}; {duration(wall)} in all, "
            f"{duration(cpu)} of CPU, {self.jobs} at a time"
        )
        for outcome in outcomes:
            if outcome.failed:
                log = _relative(Path(outcome.log))
                lines += ["", f"sessions > the end of {log} ({outcome.result}):"]
                lines += _tail(Path(outcome.log))
        self.terminal.line("\n".join(lines))
        record = {
            "jobs": self.jobs,
            "seconds": round(wall, 1),
            "cpus": len(os.sched_getaffinity(0)),
            "sessions": [asdict(outcome) for outcome in outcomes],
            "unfinished": unfinished,
        }
        (self.logs / "summary.json").write_text(json.dumps(record, indent=2) + "\n")


def _tail(log: Path) -> List[str]:
    try:
        lines = log.read_text(encoding="utf-8", errors="replace").splitlines()
    except OSError as error:
        return [f"  ({error})"]
    return ["  " + line for line in lines[-TAIL:]]


def main(argv: List[str]) -> int:
    jobs = len(os.sched_getaffinity(0))
    logs = LOGS
    while argv and argv[0].startswith(("--jobs=", "--logs=")):
        option, value = argv.pop(0).split("=", 1)
        if option == "--jobs":
            jobs = int(value) if value else jobs
        else:
            logs = Path(value).absolute()
    if NOT_RUNNING & set(argv[: argv.index("--")] if "--" in argv else argv):
        return subprocess.run([*nox_command(), *argv], cwd=REPO).returncode
    options, posargs, stop_on_failure = split_arguments(argv)
    sessions = longest_first(selected(argv), recorded_times())
    if not sessions:
        print("sessions > nox selected no session", file=sys.stderr)
        return 1
    run = Run(sessions, options, posargs, jobs, logs, stop_on_failure, Terminal(sys.stdout))
    return run.run()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
