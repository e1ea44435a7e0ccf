"""Launches beside other threads.

Two questions, for the interpreter that runs this script (velmora installed
in it):

* scaling: do the same N launches take less time from 16 threads than from
  one (the quickest of --repeat timings of each, alternated, a round)? On a
  CPython with the GIL the call holds the lock for the whole launch, so they
  should not; on a free-threaded one they should.
* ticker: how late does a thread that sleeps 1 ms at a time wake while the
  main thread launches agents one after another, with start_pipeline and with
  subprocess.Popen (which gives up the lock while its child is created)?

The agent is `true`, reached as ../target/release/agent from a scratch
directory, so what is timed is the launch. For scaling every agent is reaped
after the timed part. The ticker's launcher either waits for each agent right
after its launch (a blocking wait, which gives up the lock) or launches back
to back and reaps --batch agents at a time; both ways reap alike. The rounds
interleave everything, so that the machine's drift falls on all of it alike.

    python bench/threads.py [--launches 1600] [--threads 16] [--repeat 5]
                            [--seconds 2] [--rounds 10] [--batch 100]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import velmora

URL = "localhost:9092"
AGENT = "../target/release/agent"
TICK = 0.001


def reap(started):
    """Wait for the agents started: Popen objects, then every other child."""
    for process in started:
        if process is not None:
            process.wait()
    while True:
        try:
            os.wait()
        except ChildProcessError:
            return


def launch_velmora():
    return velmora.start_pipeline(URL)


def launch_popen():
    # Kept and waited for: a Popen dropped unwaited goes on subprocess's
    # list of children that every later Popen polls.
    return subprocess.Popen([AGENT, "--kafka-url", URL])


WAYS = {"start_pipeline": launch_velmora, "Popen": launch_popen}


def scaling(launch, launches, threads):
    """Seconds for `launches` launches spread over `threads` threads."""
    each = launches // threads
    barrier = threading.Barrier(threads + 1)
    started = []

    def work():
        barrier.wait()
        for _ in range(each):
            started.append(launch())

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for worker in workers:
        worker.start()
    barrier.wait()
    start = time.perf_counter()
    for worker in workers:
        worker.join()
    elapsed = time.perf_counter() - start
    reap(started)
    return elapsed


def ticker(launch, seconds, batch):
    """The ticker's lateness (s) for each 1 ms sleep while `launch` runs in a loop."""
    lateness = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            before = time.perf_counter()
            time.sleep(TICK)
            lateness.append(time.perf_counter() - before - TICK)

    thread = threading.Thread(target=tick)
    thread.start()
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        if launch is None:
            time.sleep(0.01)
        else:
            reap([launch() for _ in range(batch)])
    stop.set()
    thread.join()
    return lateness


def p99(samples):
    return statistics.quantiles(samples, n=100)[98]


def span(values, digits=2):
    return "%.*f-%.*f" % (digits, min(values), digits, max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--launches", type=int, default=1600)
    parser.add_argument("--threads", type=int, default=16)
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument(
        "--repeat",
        type=int,
        default=5,
        help="timings of each thread count a round, the quickest taken",
    )
    parser.add_argument(
        "--batch",
        type=int,
        default=100,
        help="the ticker's launcher reaps after this many launches",
    )
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="velmora-threads-")
    os.makedirs(os.path.join(scratch, "target", "release"))
    os.symlink(shutil.which("true"), os.path.join(scratch, "target", "release", "agent"))
    os.mkdir(os.path.join(scratch, "run"))
    os.chdir(os.path.join(scratch, "run"))

    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(
        "%s, GIL %s (switch interval %g ms), %d launches, %d threads, %.1f s of ticks a way,"
        " %d rounds"
        % (
            sys.version.split()[0],
            "on" if gil else "off",
            sys.getswitchinterval() * 1e3,
            args.launches,
            args.threads,
            args.seconds,
            args.rounds,
        )
    )
    # The ticker's launcher either waits for each agent (and so gives up the
    # lock after every launch) or launches back to back, reaping a batch at
    # a time; "idle" launches nothing.
    cases = [("idle", None, 1)]
    for way, launch in WAYS.items():
        cases += [(way + " waiting", launch, 1), (way + " back to back", launch, args.batch)]
    scale = {way: [] for way in WAYS}
    late = {name: [] for name, _, _ in cases}
    for round_ in range(args.rounds):
        line = ["round %d:" % (round_ + 1)]
        for way, launch in WAYS.items():
            # Alternated 1, T, T, 1, 1, T, ...; the quickest of each count is
            # the one the rest of the machine disturbed least.
            times = {1: [], args.threads: []}
            for repeat in range(args.repeat):
                counts = (1, args.threads) if (round_ + repeat) % 2 == 0 else (args.threads, 1)
                for count in counts:
                    times[count].append(scaling(launch, args.launches, count))
            one, many = min(times[1]), min(times[args.threads])
            scale[way].append(many / one)
            line.append(
                "%s 1 thread %.3f s, %d %.3f s (x %.2f);"
                % (way, one, args.threads, many, many / one)
            )
        shift = round_ % len(cases)
        for name, launch, batch in cases[shift:] + cases[:shift]:
            samples = ticker(launch, args.seconds, batch)
            late[name].append((statistics.median(samples) * 1e3, p99(samples) * 1e3))
        line.append(
            "ticker p50/p99 ms: "
            + ", ".join("%s %.3f/%.3f" % (name, *late[name][-1]) for name in late)
        )
        print(" ".join(line), flush=True)

    print("over %d rounds (lowest-highest):" % args.rounds)
    for way in WAYS:
        print(
            "  %s: %d threads' time / one thread's: %s (median %.2f)"
            % (way, args.threads, span(scale[way]), statistics.median(scale[way]))
        )
    for name, figures in late.items():
        print(
            "  ticker beside %s: p50 %s ms, p99 %s ms"
            % (name, span([f[0] for f in figures], 3), span([f[1] for f in figures], 3))
        )
    for mode in ("waiting", "back to back"):
        pairs = zip(late["start_pipeline " + mode], late["Popen " + mode])
        ratios = [ours[1] / popen[1] for ours, popen in pairs]
        print(
            "  ticker p99 beside start_pipeline / beside Popen, %s: %s (median %.2f)"
            % (mode, span(ratios), statistics.median(ratios))
        )
    shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
