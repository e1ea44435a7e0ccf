"""Launch latency, ballast sensitivity, growth and import cost of velmora.

On the fork-and-exec path also: how long a call stalls another thread, and
what rewriting the caller's memory costs after a call.

Run through ./run, which builds everything this needs. By hand:

    launch_bench.py --build DIR [--quick] [--fork-only] [--results DIR]

DIR must hold stage/target/release/agent (an agent that exits at once),
libold_libc.so (makes the C library report 2.23) and the reference module.
Each measured configuration runs in a worker process of its own, because
the preload and the ballast must be in place before the module is used.
"""

import argparse
import bisect
import ctypes
import gc
import json
import mmap
import os
import platform
import random
import re
import signal
import statistics
import subprocess
import sys
import threading
import time

PROGRAM = "../target/release/agent"
URL = "kafka://broker-1.example:9092"
ARGV = [PROGRAM, "--kafka-url", URL]
MIB = 1 << 20
GIB = 1 << 30
PAGE = mmap.PAGESIZE
# Gaps in the other thread's timestamps shorter than this are not kept: its
# own loop and the interpreter's periodic checks make many of them.
STALL_THRESHOLD_NS = 20_000
# The fork reference's first calls, which pay for first use, are dropped.
REFERENCE_WARMUP = 2

# Python-level names of the measured ways of starting the agent.
VELMORA = "velmora.start_pipeline"
CTYPES_FLOOR = "ctypes posix_spawnp"
POSIX_SPAWN = "os.posix_spawn"
POPEN = "subprocess.Popen"
FORK_FLOOR = "os.fork + os.execv"


# --------------------------------------------------------------------------
# Worker side: the ways of starting the agent, each returning the child's
# pid (or None where the caller does not learn it), and the timing loop.


def make_ctypes_floor():
    """posix_spawnp with the attributes velmora sets (SIGPIPE to default),
    all prepared once, so that a call is the C library's work and the
    ctypes call itself."""
    libc = ctypes.CDLL(None, use_errno=True)
    attributes = ctypes.create_string_buffer(1024)  # > sizeof(posix_spawnattr_t)
    file_actions = ctypes.create_string_buffer(256)  # > sizeof(posix_spawn_file_actions_t)
    sigset = ctypes.create_string_buffer(128)  # sizeof(sigset_t)
    checks = [
        libc.posix_spawnattr_init(attributes),
        libc.posix_spawn_file_actions_init(file_actions),
        libc.sigemptyset(sigset),
        libc.sigaddset(sigset, signal.SIGPIPE),
        libc.posix_spawnattr_setsigdefault(attributes, sigset),
        libc.posix_spawnattr_setflags(attributes, ctypes.c_short(4)),  # POSIX_SPAWN_SETSIGDEF
    ]
    if any(checks):
        raise OSError("could not prepare the posix_spawn attributes: %r" % checks)
    spawnp = libc.posix_spawnp
    spawnp.restype = ctypes.c_int
    spawnp.argtypes = [
        ctypes.POINTER(ctypes.c_int),
        ctypes.c_char_p,
        ctypes.c_void_p,
        ctypes.c_void_p,
        ctypes.c_void_p,
        ctypes.c_void_p,
    ]
    argv = (ctypes.c_char_p * 4)(*[a.encode() for a in ARGV], None)
    environ = ctypes.c_void_p.in_dll(libc, "environ")
    pid = ctypes.c_int()
    pid_ref = ctypes.byref(pid)
    program = ARGV[0].encode()
    keep = (attributes, file_actions, sigset)

    def floor():
        rc = spawnp(pid_ref, program, file_actions, attributes, argv, environ.value)
        if rc:
            raise OSError(rc, os.strerror(rc))
        return pid.value

    floor.keep = keep
    return floor


def os_posix_spawn():
    return os.posix_spawn(PROGRAM, ARGV, os.environ, setsigdef=(signal.SIGPIPE,))


def popen():
    return subprocess.Popen(ARGV)


def fork_execv():
    """The least a Python program can do to fork, exec and learn whether
    the exec worked: a close-on-exec pipe that only a failure writes to."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.execv(PROGRAM, ARGV)
        except OSError as error:
            os.write(write_end, error.errno.to_bytes(4, "big"))
        finally:
            os._exit(127)
    os.close(write_end)
    status = os.read(read_end, 4)
    os.close(read_end)
    if status:
        os.waitpid(pid, 0)
        raise OSError(int.from_bytes(status, "big"), "exec failed")
    return pid


def reap(started):
    """Waits for the agent outside the timed part, so that no zombies pile
    up and no agent is still running when the next launch is timed."""
    if isinstance(started, subprocess.Popen):
        started.wait()
    elif started is None:
        os.wait()
    else:
        os.waitpid(started, 0)


def add_ballast(size):
    """`size` bytes of anonymous memory, every page written, on small pages
    (the way a Python heap grows), kept for the life of the worker."""
    if not size:
        return None
    ballast = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    if hasattr(mmap, "MADV_NOHUGEPAGE"):
        ballast.madvise(mmap.MADV_NOHUGEPAGE)
    for offset in range(0, size, PAGE):
        ballast[offset] = 1
    return ballast


def read_libc_version():
    libc = ctypes.CDLL(None)
    libc.gnu_get_libc_version.restype = ctypes.c_char_p
    return libc.gnu_get_libc_version().decode()


def rewrite_buffer(ballast):
    """Writes every byte of the ballast once; returns the nanoseconds it
    took. After a fork every page is copy-on-write in the caller, and this
    pays a fault for each of them."""
    memset = ctypes.memset
    address = ctypes.addressof(ctypes.c_char.from_buffer(ballast))
    start = time.perf_counter_ns()
    memset(address, 2, len(ballast))
    return time.perf_counter_ns() - start


def measure_stalls(ways, calls, seconds):
    """Another thread timestamps in a tight loop while this one starts the
    agent (the ways alternating, a short sleep before each call so that
    the other thread holds the interpreter lock when the call begins). For
    each call, the longest gap in the other thread's timestamps that
    overlaps it: how long that thread was kept from running. The switch
    interval stays at the interpreter's default."""
    clock = time.perf_counter_ns
    gaps = []
    running = [True]

    def ticker():
        last = clock()
        while running[0]:
            now = clock()
            if now - last > STALL_THRESHOLD_NS:
                gaps.append((last, now))
            last = now

    thread = threading.Thread(target=ticker)
    thread.start()
    time.sleep(0.05)
    windows = {name: [] for name, _, _ in ways}
    deadline = time.monotonic() + seconds
    for i in range(calls):
        name, call, arg = ways[i % len(ways)]
        time.sleep(0.002)
        start = clock()
        started = call(*arg)
        end = clock()
        reap(started)
        windows[name].append((start, end))
        if i % len(ways) == len(ways) - 1 and time.monotonic() > deadline:
            break
    running[0] = False
    thread.join()
    starts = [g[0] for g in gaps]
    stalls = {}
    for name, spans in windows.items():
        stalls[name] = []
        for start, end in spans:
            # Gaps are in time order and never overlap one another.
            i = bisect.bisect_left(starts, end)
            longest = 0
            while i > 0 and gaps[i - 1][1] > start:
                i -= 1
                longest = max(longest, gaps[i][1] - gaps[i][0])
            stalls[name].append(longest)
    return stalls, {name: [end - start for start, end in spans] for name, spans in windows.items()}


def worker_timing(options):
    """Times the ways of starting the agent, interleaved call by call, in
    blocks that the driver asks for one line at a time, so that the driver
    can interleave the configurations block by block:

    - "run N S": N rounds of the timed ways, or fewer if S seconds pass;
    - "reference N S": the same for os.fork + os.execv alone, apart from the
      timed ways because its forks leave the caller's pages copy-on-write;
    - "stall N S": up to N calls (the fork path's velmora and Popen
      alternating) while another thread measures how long it is stalled;
    - "rewrite N S": up to N pairs of a call and a timed rewrite of the
      ballast, velmora and Popen alternating;
    - "finish": returns the samples.
    """
    os.chdir(options.cwd)
    # The preload has done its work once loaded; dropping the variable keeps
    # the children's environment the same in every configuration.
    os.environ.pop("LD_PRELOAD", None)
    import velmora

    libc_version = read_libc_version()
    if options.path == "fork" and libc_version != "2.23":
        raise SystemExit("the preload did not take: C library reports %s" % libc_version)

    ballast = add_ballast(options.ballast)
    methods = {VELMORA: velmora.start_pipeline, CTYPES_FLOOR: make_ctypes_floor()}
    if options.path == "spawn":
        methods[POSIX_SPAWN] = os_posix_spawn
    methods[POPEN] = popen
    names = list(methods)
    calls = [methods[name] for name in names]
    args = [(URL,) if name == VELMORA else () for name in names]
    samples = [[] for _ in names]
    reference = []
    stalls, stall_calls, rewrites = {}, {}, {}
    clock = time.perf_counter_ns
    rounds_done = reference_done = 0
    gc.collect()
    gc.disable()
    while True:
        command = sys.stdin.readline().split()
        if not command or command[0] == "finish":
            break
        count, deadline = int(command[1]), time.monotonic() + float(command[2])
        if command[0] == "run":
            for _ in range(count):
                # Rotate the order each round: no way always runs first or last.
                shift = rounds_done % len(names)
                for k in range(len(names)):
                    i = (k + shift) % len(names)
                    call, arg = calls[i], args[i]
                    start = clock()
                    started = call(*arg)
                    elapsed = clock() - start
                    reap(started)
                    if rounds_done >= options.warmup:
                        samples[i].append(elapsed)
                rounds_done += 1
                if rounds_done % 256 == 0:
                    gc.collect()
                if time.monotonic() > deadline:
                    break
        elif command[0] == "reference":
            for _ in range(count):
                start = clock()
                started = fork_execv()
                elapsed = clock() - start
                reap(started)
                if reference_done >= REFERENCE_WARMUP:
                    reference.append(elapsed)
                reference_done += 1
                # Past the warm-up at least once: where a fork of the
                # ballast takes longer than a block, the calls dropped as
                # warm-up would otherwise be the only ones.
                if time.monotonic() > deadline and reference_done > REFERENCE_WARMUP:
                    break
        elif command[0] == "stall":
            ways = [(VELMORA, velmora.start_pipeline, (URL,)), (POPEN, popen, ())]
            stalls, stall_calls = measure_stalls(ways, count, float(command[2]))
        elif command[0] == "rewrite":
            rewrite_buffer(ballast)  # the first pass after the ballast is laid is not timed
            ways = [(VELMORA, velmora.start_pipeline, (URL,)), (POPEN, popen, ())]
            rewrites = {name: [] for name, _, _ in ways}
            for pair in range(count):
                for name, call, arg in ways[pair % 2 :] + ways[: pair % 2]:
                    reap(call(*arg))
                    rewrites[name].append(rewrite_buffer(ballast))
                if time.monotonic() > deadline:
                    break
        else:
            raise SystemExit("unknown command %r" % command)
        sys.stdout.write("done\n")
        sys.stdout.flush()
    gc.enable()
    del ballast
    result = {
        "path": options.path,
        "ballast": options.ballast,
        "rounds": rounds_done,
        "warmup_rounds": options.warmup,
        "libc_version_seen": libc_version,
        "samples_ns": dict(zip(names, samples)),
    }
    if reference_done:
        result["samples_ns"][FORK_FLOOR] = reference
        result["reference_rounds"] = reference_done
        result["reference_warmup_rounds"] = REFERENCE_WARMUP
    if stalls:
        result["stall_ns"] = stalls
        result["stall_call_ns"] = stall_calls
        result["switch_interval_s"] = sys.getswitchinterval()
    if rewrites:
        result["rewrite_ns"] = rewrites
    return result


class mallinfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


# Opened once: process_state runs between timed calls.
PROCESS_LIBC = ctypes.CDLL(None)


def process_state(libc=PROCESS_LIBC):
    """What a leak would move: resident memory, bytes in use in the C heap
    (where velmora allocates), Python's own blocks, descriptors, and the
    references to None that every successful call returns."""
    with open("/proc/self/statm") as statm:
        resident_pages = int(statm.read().split()[1])
    heap = None
    if hasattr(libc, "mallinfo2"):
        libc.mallinfo2.restype = mallinfo2
        info = libc.mallinfo2()
        heap = info.uordblks + info.hblkhd
    return {
        "rss_bytes": resident_pages * PAGE,
        "malloc_in_use_bytes": heap,
        "python_blocks": sys.getallocatedblocks(),
        "open_fds": len(os.listdir("/proc/self/fd")),
        "none_refcount": sys.getrefcount(None),
        "url_refcount": sys.getrefcount(URL),
    }


def binding_failures(start_pipeline):
    """The ways a call can fail before anything is launched."""
    cases = [
        lambda: start_pipeline(),
        lambda: start_pipeline(1),
        lambda: start_pipeline(b"kafka://broker"),
        lambda: start_pipeline(URL, URL),
        lambda: start_pipeline(url=URL),
        lambda: start_pipeline(URL, kafka_url=URL),
        lambda: start_pipeline(kafka_url=None),
        lambda: start_pipeline("\ud800"),  # UnicodeEncodeError, passed through
    ]
    expected = (TypeError, UnicodeEncodeError)
    state = {"next": 0}

    def call():
        case = cases[state["next"]]
        state["next"] = (state["next"] + 1) % len(cases)
        try:
            case()
        except expected:
            return
        raise AssertionError("a binding failure did not fail")

    return call


def worker_growth(options):
    os.chdir(options.cwd)
    os.environ.pop("LD_PRELOAD", None)
    import velmora

    if options.path == "fork" and read_libc_version() != "2.23":
        raise SystemExit("the preload did not take: C library reports %s" % read_libc_version())
    start_pipeline = velmora.start_pipeline
    if options.kind == "start":

        def call():
            start_pipeline(URL)
            os.wait()
    elif options.kind == "missing-agent":

        def call():
            try:
                start_pipeline(URL)
            except RuntimeError as error:
                if "(os error 2)" not in str(error):
                    raise
                return
            raise AssertionError("an agent started from %s" % os.getcwd())
    elif options.kind == "nul-byte":
        url = "kafka://broker\0:9092"

        def call():
            try:
                start_pipeline(url)
            except RuntimeError:
                return
            raise AssertionError("a URL with a NUL byte was accepted")
    elif options.kind == "binding":
        call = binding_failures(start_pipeline)
    else:
        raise SystemExit("unknown kind %s" % options.kind)

    process_state()  # so that its own first-use costs fall before the baseline
    checkpoints = {}
    for done in range(1, options.calls + 1):
        call()
        if done == options.baseline or done == options.calls:
            gc.collect()
            checkpoints[done] = process_state()
    try:
        os.waitpid(-1, os.WNOHANG)
        children_left = True
    except ChildProcessError:
        children_left = False
    return {
        "kind": options.kind,
        "path": options.path,
        "checkpoints": checkpoints,
        "children_left": children_left,
        "libc_version_seen": read_libc_version(),
    }


def worker_callgrind(options):
    """A fixed number of launches of one kind, for callgrind to count."""
    os.chdir(options.cwd)
    import velmora

    if options.method == "velmora":
        start_pipeline = velmora.start_pipeline

        def launch():
            start_pipeline(URL)
            os.wait()
    else:
        floor = make_ctypes_floor()

        def launch():
            os.waitpid(floor(), 0)

    for _ in range(options.calls):
        launch()
    return {"method": options.method, "calls": options.calls}


# --------------------------------------------------------------------------
# Driver side.


def run_worker(build, args, path, python=sys.executable, stdin=None):
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    if path == "fork":
        env["LD_PRELOAD"] = os.path.join(build, "libold_libc.so")
    command = [python, os.path.abspath(__file__), "--build", build] + args
    return subprocess.Popen(command, env=env, stdin=stdin, stdout=subprocess.PIPE)


def collect(worker):
    out = worker.stdout.read()
    worker.wait()
    if worker.returncode != 0:
        raise SystemExit(
            "a benchmark worker failed (exit %d): %s" % (worker.returncode, worker.args)
        )
    return json.loads(out)


def quantile(sorted_values, q):
    """Linear interpolation between closest ranks."""
    position = (len(sorted_values) - 1) * q
    low = int(position)
    high = min(low + 1, len(sorted_values) - 1)
    return sorted_values[low] + (sorted_values[high] - sorted_values[low]) * (position - low)


def summarize(samples):
    values = sorted(samples)
    return {
        "n": len(values),
        "median_us": quantile(values, 0.5) / 1000,
        "p10_us": quantile(values, 0.1) / 1000,
        "p25_us": quantile(values, 0.25) / 1000,
        "p75_us": quantile(values, 0.75) / 1000,
        "p90_us": quantile(values, 0.9) / 1000,
        "min_us": values[0] / 1000,
        "max_us": values[-1] / 1000,
    }


def ratio_interval(numerator, denominator, rng, resamples=400):
    """Ratio of medians with a 95% bootstrap interval."""

    def median(values):
        return statistics.median(values)

    ratios = []
    for _ in range(resamples):
        a = rng.choices(numerator, k=len(numerator))
        b = rng.choices(denominator, k=len(denominator))
        ratios.append(median(a) / median(b))
    ratios.sort()
    return {
        "ratio": median(numerator) / median(denominator),
        "low": quantile(ratios, 0.025),
        "high": quantile(ratios, 0.975),
    }


def median_interval(values, rng, scale=1.0, resamples=400):
    """Median (times scale) with a 95% bootstrap interval."""
    medians = sorted(
        statistics.median(rng.choices(values, k=len(values))) * scale for _ in range(resamples)
    )
    return {
        "value": statistics.median(values) * scale,
        "low": quantile(medians, 0.025),
        "high": quantile(medians, 0.975),
    }


def run_import_cost(python, build, repeats):
    """Median self and cumulative import time of each module, from
    -X importtime, the runs of the two modules alternating."""
    pattern = re.compile(r"import time:\s*(\d+)\s*\|\s*(\d+)\s*\|\s*(\S+)\s*$")
    found = {"velmora": [], "bench_reference": []}
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    env.pop("PYTHONPATH", None)
    for _ in range(repeats):
        for name in found:
            result = subprocess.run(
                [python, "-X", "importtime", "-c", "import " + name],
                env=env,
                cwd=build,
                stderr=subprocess.PIPE,
                stdout=subprocess.DEVNULL,
                universal_newlines=True,
                check=True,
            )
            for line in result.stderr.splitlines():
                match = pattern.match(line)
                if match and match.group(3) == name:
                    found[name].append((int(match.group(1)), int(match.group(2))))
    summary = {}
    for name, runs in found.items():
        summary[name] = {
            "runs": len(runs),
            "self_us": statistics.median(r[0] for r in runs),
            "cumulative_us": statistics.median(r[1] for r in runs),
        }
    return summary


def module_sizes(python, build):
    code = (
        "import velmora, bench_reference, json; "
        "print(json.dumps([velmora.__file__, bench_reference.__file__]))"
    )
    files = json.loads(subprocess.check_output([python, "-c", code], cwd=build))
    sizes = {}
    for name, path in zip(("velmora", "bench_reference"), files):
        entry = {"file": path, "bytes": os.path.getsize(path)}
        try:
            out = subprocess.check_output(["size", path], universal_newlines=True).splitlines()
            text, data, bss = (int(v) for v in out[1].split()[:3])
            entry.update(text=text, data=data, bss=bss)
            dynamic = subprocess.check_output(["readelf", "-d", path], universal_newlines=True)
            entry["needed"] = re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic)
        except (OSError, subprocess.CalledProcessError, IndexError, ValueError):
            pass
        sizes[name] = entry
    return sizes


def size_label(size):
    if not size:
        return "no ballast"
    return "%d GiB" % (size // GIB) if size % GIB == 0 else "%d MiB" % (size // MIB)


def fmt_us(value):
    return "%.1f" % value if value < 1000 else "%.0f" % value


def print_report(report, out=sys.stdout):
    w = out.write
    w("Launch latency, call to return (agent exits at once, reaped outside the timing)\n\n")
    w(
        "| path | ballast | way of starting the agent | median µs | p10–p90 µs | IQR µs "
        "| ÷ ctypes posix_spawnp | ÷ subprocess.Popen | ÷ os.fork + os.execv |\n"
    )
    w("|---|---|---|---:|---:|---:|---:|---:|---:|\n")
    for config in report["timing"]:
        floor = config["summary"][CTYPES_FLOOR]["median_us"]
        peer = config["summary"][POPEN]["median_us"]
        fork_floor = config["summary"].get(FORK_FLOOR, {}).get("median_us")
        for name, s in config["summary"].items():
            w(
                "| %s | %s | %s | %s | %s–%s | %s–%s | %.3f | %.3f | %s |\n"
                % (
                    "posix_spawnp" if config["path"] == "spawn" else "fork + exec",
                    size_label(config["ballast"]).replace("no ballast", "none"),
                    name + (" (run apart)" if name == FORK_FLOOR else ""),
                    fmt_us(s["median_us"]),
                    fmt_us(s["p10_us"]),
                    fmt_us(s["p90_us"]),
                    fmt_us(s["p25_us"]),
                    fmt_us(s["p75_us"]),
                    s["median_us"] / floor,
                    s["median_us"] / peer,
                    "%.3f" % (s["median_us"] / fork_floor) if fork_floor else "",
                )
            )
    for config in report["timing"]:
        if "stall_summary" not in config:
            continue
        w(
            "\nFork + exec path at %s: another thread's longest stall in each call, and one "
            "rewrite of the whole ballast after a call\n\n" % size_label(config["ballast"])
        )
        w(
            "| way of starting the agent | calls | call median µs, thread running "
            "| stall median µs | stall p90 µs | stall max µs "
            "| rewrites | rewrite median ms | rewrite min–max ms |\n"
        )
        w("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n")
        for name, stall in config["stall_summary"].items():
            call = config["stall_call_summary"][name]
            rewrite = config["rewrite_summary"][name]
            w(
                "| %s | %d | %s | %s | %s | %s | %d | %.0f | %.0f–%.0f |\n"
                % (
                    name,
                    stall["n"],
                    fmt_us(call["median_us"]),
                    fmt_us(stall["median_us"]),
                    fmt_us(stall["p90_us"]),
                    fmt_us(stall["max_us"]),
                    rewrite["n"],
                    rewrite["median_us"] / 1000,
                    rewrite["min_us"] / 1000,
                    rewrite["max_us"] / 1000,
                )
            )
        w(
            "\nThe switch interval was %g s; gaps under %d µs are not counted.\n"
            % (config["switch_interval_s"], STALL_THRESHOLD_NS // 1000)
        )
    w("\nGoals (ratios of medians unless a unit is named, 95% bootstrap interval in brackets)\n\n")
    w("| goal | target | measured | met |\n|---|---|---|---|\n")
    for goal in report["goals"]:
        if "ratio" in goal or "value" in goal:
            measured = "%.3f [%.3f–%.3f]" % (
                goal.get("ratio", goal.get("value")),
                goal["low"],
                goal["high"],
            )
        else:
            measured = goal["measured"]
        w(
            "| %s | %s | %s | %s |\n"
            % (goal["goal"], goal["target"], measured, "yes" if goal["met"] else "**no**")
        )
    w(
        "\nA bracket is this run's sampling spread only. A ratio of two workers also carries how "
        "two processes differ on this\nmachine, which no bracket shows (see bench/README.md).\n"
    )
    if "growth" not in report:
        w("\n")
        return
    w("\nGrowth between two points of one run of calls (agents reaped)\n\n")
    w(
        "| path | calls | from → to | RSS Δ KiB | malloc in use Δ B | Python blocks Δ | fds Δ "
        "| refs to None Δ | children left |\n|---|---|---|---:|---:|---:|---:|---:|---|\n"
    )
    for g in report["growth"]:
        w(
            "| %s | %s | %s → %s | %+.0f | %+d | %+d | %+d | %+d | %s |\n"
            % (
                "posix_spawnp" if g["path"] == "spawn" else "fork + exec",
                GROWTH_LABELS[g["kind"]],
                "{:,}".format(g["calls"][0]),
                "{:,}".format(g["calls"][1]),
                g["delta"]["rss_bytes"] / 1024,
                g["delta"]["malloc_in_use_bytes"] or 0,
                g["delta"]["python_blocks"],
                g["delta"]["open_fds"],
                g["delta"]["none_refcount"],
                "yes" if g["children_left"] else "none",
            )
        )
    imports, sizes = report["import_us"], report["sizes"]
    w("\nImport and size, beside a one-function C module built with the same flags\n\n")
    w("| module | import self µs | import cumulative µs | file bytes | text | data | bss |\n")
    w("|---|---:|---:|---:|---:|---:|---:|\n")
    for name in ("velmora", "bench_reference"):
        s = sizes[name]
        w(
            "| %s | %d | %d | %d | %s | %s | %s |\n"
            % (
                name,
                imports[name]["self_us"],
                imports[name]["cumulative_us"],
                s["bytes"],
                s.get("text", "?"),
                s.get("data", "?"),
                s.get("bss", "?"),
            )
        )
    w("\n")


GROWTH_LABELS = {
    "start": "started agents",
    "missing-agent": "failing: agent missing (ENOENT)",
    "nul-byte": "failing: NUL byte in the URL",
    "binding": "failing: binding errors (TypeError, UnicodeEncodeError)",
}


def no_growth(g):
    """What counts as growth. A leak of anything per call moves these by
    the number of calls between the checkpoints (99,000 in a full run);
    the allowances are far below that and above what the allocators'
    arenas and the interpreter's caches move by when nothing leaks."""
    d = g["delta"]
    return (
        d["open_fds"] == 0
        and d["rss_bytes"] <= 256 * 1024
        and (d["malloc_in_use_bytes"] or 0) <= 16 * 1024
        and d["python_blocks"] <= 256
        and abs(d["none_refcount"]) <= 256
        and not g["children_left"]
    )


def run_growth(build, run_dir, missing_dir, quick):
    """Memory is what is measured here, not time, so these run side by
    side. The fork path gets fewer calls to keep the run within a few
    minutes. Returns the results and the two numbers of calls."""
    baseline, total = (100, 10_000) if quick else (1_000, 100_000)
    fork_total = total // 10 if quick else 30_000
    growth_jobs = [
        ("spawn", "start", run_dir, total),
        ("fork", "start", run_dir, fork_total),
        ("spawn", "missing-agent", missing_dir, total),
        ("fork", "missing-agent", missing_dir, fork_total),
        ("spawn", "nul-byte", run_dir, total),
        ("spawn", "binding", run_dir, total),
    ]
    sys.stderr.write("growth: %d workers side by side\n" % len(growth_jobs))
    workers = [
        run_worker(
            build,
            [
                "--worker",
                "growth",
                "--path",
                path,
                "--kind",
                kind,
                "--calls",
                str(calls),
                "--baseline",
                str(baseline),
                "--cwd",
                cwd,
            ],
            path,
        )
        for path, kind, cwd, calls in growth_jobs
    ]
    growth = []
    for worker, (_, _, _, calls) in zip(workers, growth_jobs):
        result = collect(worker)
        before = result["checkpoints"][str(baseline)]
        after = result["checkpoints"][str(calls)]
        result["calls"] = [baseline, calls]
        result["delta"] = {
            key: (after[key] - before[key]) if after[key] is not None else None for key in after
        }
        growth.append(result)
    return growth, (total, fork_total)


def goal(name, target, interval, met):
    entry = {"goal": name, "target": target, "met": met}
    entry.update(interval)
    return entry


def drive(options):
    build = os.path.abspath(options.build)
    run_dir = os.path.join(build, "stage", "run")
    missing_dir = os.path.join(build, "missing", "run")
    os.makedirs(missing_dir, exist_ok=True)
    python = sys.executable
    quick = options.quick
    rng = random.Random(20241220)
    started_at = time.time()

    # Timing: every configuration has its own worker, started at once; the
    # driver runs them a block at a time, in turn, so that the machine's
    # slow drift falls on all of them alike and no two compete. A block
    # also ends after block_seconds, so that a build whose fork path copies
    # the caller (a quarter of a second a call at 4 GiB) still finishes in
    # minutes, with fewer rounds.
    blocks = 4 if quick else 10
    block_seconds = 0.5 if quick else 2.0
    configs = [  # path, ballast, rounds per block
        ("spawn", 0, 300),
        ("spawn", GIB, 300),
        ("fork", 0, 300),
        ("fork", 512 * MIB, 300),
        ("fork", 4 * GIB, 300),
    ]
    if options.fork_only:
        configs = [config for config in configs if config[0] == "fork"]
    if quick:
        configs = [(path, ballast, max(5, rounds // 4)) for path, ballast, rounds in configs]
    workers = []
    for path, ballast, rounds in configs:
        # The fork workers warm up for a fixed few rounds: there may be only
        # a few rounds in a block.
        warmup = max(5, rounds // 10) if path == "spawn" else 5
        worker = run_worker(
            build,
            [
                "--worker",
                "timing",
                "--path",
                path,
                "--ballast",
                str(ballast),
                "--warmup",
                str(warmup),
                "--cwd",
                run_dir,
            ],
            path,
            stdin=subprocess.PIPE,
        )
        workers.append((worker, path, ballast, rounds))

    def ask(worker, command):
        worker.stdin.write(command.encode() + b"\n")
        worker.stdin.flush()
        if worker.stdout.readline() != b"done\n":
            raise SystemExit("a timing worker failed: %s" % worker.args)

    def finish(worker):
        worker.stdin.write(b"finish\n")
        worker.stdin.close()
        result = collect(worker)
        result["summary"] = {name: summarize(v) for name, v in result["samples_ns"].items()}
        for key in ("stall", "stall_call", "rewrite"):
            if key + "_ns" in result:
                result[key + "_summary"] = {
                    name: summarize(v) for name, v in result[key + "_ns"].items()
                }
        return result

    for block in range(blocks):
        sys.stderr.write("timing: block %d of %d\n" % (block + 1, blocks))
        for worker, _, _, rounds in workers:
            ask(worker, "run %d %g" % (rounds, block_seconds))
    timing = [finish(worker) for worker, path, _, _ in workers if path == "spawn"]
    fork_workers = [(worker, ballast) for worker, path, ballast, _ in workers if path == "fork"]
    phase_started = time.time()
    phase_seconds = {"timing": round(phase_started - started_at, 1)}

    # At the largest size: how long another thread is stalled by a call, and
    # what rewriting the ballast costs after one. Before the fork reference,
    # whose forks would leave the ballast copy-on-write.
    largest, largest_size = fork_workers[-1]
    sys.stderr.write("stalls and rewrites at %s\n" % size_label(largest_size))
    ask(largest, "stall %d %g" % ((40, 5) if quick else (400, 15)))
    ask(largest, "rewrite %d %g" % ((2, 20) if quick else (16, 30)))
    now = time.time()
    phase_seconds["stall_rewrite"] = round(now - phase_started, 1)
    phase_started = now

    # The fork reference, last in each fork worker, in blocks of its own.
    reference_blocks, reference_seconds = (2, 0.3) if quick else (10, 1.0)
    for block in range(reference_blocks):
        sys.stderr.write("fork reference: block %d of %d\n" % (block + 1, reference_blocks))
        for worker, _ in fork_workers:
            ask(worker, "reference 100 %g" % reference_seconds)
    timing += [finish(worker) for worker, _ in fork_workers]
    now = time.time()
    phase_seconds["fork_reference"] = round(now - phase_started, 1)
    phase_started = now

    def config(path, ballast):
        for entry in timing:
            if entry["path"] == path and entry["ballast"] == ballast:
                return entry
        raise KeyError((path, ballast))

    def samples(path, ballast, name):
        return config(path, ballast)["samples_ns"][name]

    goals = []
    if not options.fork_only:
        growth, growth_totals = run_growth(build, run_dir, missing_dir, quick)
        phase_seconds["growth"] = round(time.time() - phase_started, 1)
        sys.stderr.write("import cost and sizes\n")
        import_us = run_import_cost(python, build, 10 if quick else 40)
        sizes = module_sizes(python, build)

        r = ratio_interval(samples("spawn", 0, VELMORA), samples("spawn", 0, CTYPES_FLOOR), rng)
        goals.append(
            goal(
                "posix_spawnp path: start_pipeline ÷ ctypes posix_spawnp",
                "≤ 1.05",
                r,
                r["ratio"] <= 1.05,
            )
        )
        r = ratio_interval(samples("spawn", 0, POPEN), samples("spawn", 0, VELMORA), rng)
        goals.append(
            goal(
                "posix_spawnp path: subprocess.Popen ÷ start_pipeline",
                "≥ 1.10",
                r,
                r["ratio"] >= 1.10,
            )
        )
        r = ratio_interval(samples("spawn", GIB, VELMORA), samples("spawn", 0, VELMORA), rng)
        goals.append(
            goal(
                "posix_spawnp path: start_pipeline at 1 GiB ÷ at no ballast (two workers)",
                "≤ 1.15",
                r,
                r["ratio"] <= 1.15,
            )
        )

    fork_sizes = [ballast for _, ballast in fork_workers]
    for ballast in fork_sizes:
        r = ratio_interval(samples("fork", ballast, VELMORA), samples("fork", ballast, POPEN), rng)
        goals.append(
            goal(
                "fork + exec path, %s: start_pipeline ÷ subprocess.Popen" % size_label(ballast),
                "≤ 1.00",
                r,
                r["ratio"] <= 1.0,
            )
        )
    r = ratio_interval(samples("fork", largest_size, VELMORA), samples("fork", 0, VELMORA), rng)
    goals.append(
        goal(
            "fork + exec path: start_pipeline at %s ÷ at no ballast (two workers)"
            % size_label(largest_size),
            "≤ 1.15",
            r,
            r["ratio"] <= 1.15,
        )
    )
    stalls = config("fork", largest_size)["stall_ns"]
    r = median_interval(stalls[VELMORA], rng, scale=1e-6)
    goals.append(
        goal(
            "fork + exec path, %s: another thread's longest stall in one call "
            "(median over calls, ms)" % size_label(largest_size),
            "≤ 1 ms",
            r,
            r["value"] <= 1.0,
        )
    )
    rewrites = config("fork", largest_size)["rewrite_ns"]
    r = ratio_interval(rewrites[VELMORA], rewrites[POPEN], rng)
    goals.append(
        goal(
            "fork + exec path: rewriting %s after start_pipeline ÷ after subprocess.Popen"
            % size_label(largest_size),
            "≤ 1.10",
            r,
            r["ratio"] <= 1.10,
        )
    )
    for ballast in fork_sizes:
        r = ratio_interval(
            samples("fork", ballast, VELMORA), samples("fork", ballast, FORK_FLOOR), rng
        )
        goals.append(
            goal(
                "fork + exec path, %s: start_pipeline ÷ os.fork + os.execv (run apart)"
                % size_label(ballast),
                "≤ 1.00",
                r,
                r["ratio"] <= 1.0,
            )
        )
    if not options.fork_only:
        grown = [
            GROWTH_LABELS[g["kind"]] + " (" + g["path"] + ")" for g in growth if not no_growth(g)
        ]
        goals.append(
            {
                "goal": "no growth in memory or descriptors over %d calls (%d on the fork path)"
                % growth_totals,
                "target": "nil",
                "met": not grown,
                "measured": "none" if not grown else "grew: " + "; ".join(grown),
            }
        )

    for entry in timing:
        if not options.keep_samples:
            for key in ("samples_ns", "stall_ns", "stall_call_ns", "rewrite_ns"):
                entry.pop(key, None)
    report = {
        "started_at": time.strftime("%Y-%m-%dT%H:%M:%S%z", time.localtime(started_at)),
        "seconds": round(time.time() - started_at, 1),
        "quick": quick,
        "python": sys.version.split()[0],
        "machine": {
            "kernel": platform.release(),
            "cpus": os.cpu_count(),
            "libc": platform.libc_ver()[1],
            "thp": read_thp(),
        },
        "agent": os.path.join(build, "stage", "target", "release", "agent"),
        "url": URL,
        "fork_only": options.fork_only,
        "timing": timing,
        "goals": goals,
        "phase_seconds": phase_seconds,
    }
    if not options.fork_only:
        report.update(growth=growth, import_us=import_us, sizes=sizes)
    print_report(report)
    os.makedirs(options.results, exist_ok=True)
    stamp = time.strftime("%Y%m%d-%H%M%S", time.localtime(started_at))
    for name in ("launch-%s.json" % stamp, "latest.json"):
        with open(os.path.join(options.results, name), "w") as out:
            json.dump(report, out, indent=1)
    sys.stderr.write(
        "figures written to %s\n" % os.path.join(options.results, "launch-%s.json" % stamp)
    )


# Inclusive instruction counts that tell the module's own work from the C
# library's: the entry point and the ctypes call both contain the same
# posix_spawnp, so their difference is what each adds around it.
PROFILE_FUNCTIONS = {
    "velmora": [
        "velmora::start_pipeline_entry",
        "velmora::launch_agent",
        "velmora::spawn_child",
        "velmora::spawn_reports_exec_errors",
        "posix_spawnp",
        "__spawni",
    ],
    "ctypes": ["PyCFuncPtr_call", "_ctypes_callproc", "ffi_call", "posix_spawnp", "__spawni"],
}


def profile(options):
    """Counts the instructions each launch costs in user space of the
    calling process, with callgrind, against an unstripped build."""
    build = os.path.abspath(options.build)
    run_dir = os.path.join(build, "stage", "run")
    site = os.path.join(build, "profile-site")
    out_dir = os.path.join(build, "profile")
    os.makedirs(out_dir, exist_ok=True)
    calls = 100 if options.quick else 500
    line = re.compile(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(\S.*?)(?:\s+\[(.*)\])?\s*$")
    env = dict(os.environ)
    env["PYTHONPATH"] = site
    env.pop("LD_PRELOAD", None)
    result = {"calls": calls, "ir_per_call": {}}
    for method, wanted in PROFILE_FUNCTIONS.items():
        out = os.path.join(out_dir, "%s.callgrind" % method)
        subprocess.run(
            [
                "valgrind",
                "--tool=callgrind",
                "--callgrind-out-file=" + out,
                sys.executable,
                os.path.abspath(__file__),
                "--build",
                build,
                "--worker",
                "callgrind",
                "--method",
                method,
                "--calls",
                str(calls),
                "--cwd",
                run_dir,
            ],
            env=env,
            check=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        annotated = subprocess.check_output(
            ["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
            universal_newlines=True,
            stderr=subprocess.DEVNULL,
        )
        counts = {}
        for text in annotated.splitlines():
            match = line.match(text)
            if not match:
                continue
            where = match.group(2)
            function = where.split(":", 1)[1] if ":" in where else where
            for name in wanted:
                if (
                    function == name
                    or function.startswith(name + "(")
                    or function.startswith(name + "@")
                ):
                    counts[name] = max(counts.get(name, 0), int(match.group(1).replace(",", "")))
        result["ir_per_call"][method] = {name: counts.get(name, 0) / calls for name in wanted}
    velmora_entry = result["ir_per_call"]["velmora"]["velmora::start_pipeline_entry"]
    ctypes_call = result["ir_per_call"]["ctypes"]["PyCFuncPtr_call"]
    w = sys.stdout.write
    w("Instructions per launch in the calling process (callgrind, %d launches each)\n\n" % calls)
    w("| way | function | Ir per call, inclusive |\n|---|---|---:|\n")
    for method, counts in result["ir_per_call"].items():
        for name, value in counts.items():
            w("| %s | %s | %.0f |\n" % (method, name, value))
    w(
        "\nvelmora.start_pipeline entry: %.0f Ir; ctypes call of posix_spawnp: %.0f Ir\n"
        % (velmora_entry, ctypes_call)
    )
    os.makedirs(options.results, exist_ok=True)
    with open(os.path.join(options.results, "profile.json"), "w") as f:
        json.dump(result, f, indent=1)


def read_thp():
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            return f.read().strip()
    except OSError:
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument(
        "--results", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "results")
    )
    parser.add_argument(
        "--quick", action="store_true", help="a fraction of the calls, for a smoke run"
    )
    parser.add_argument("--keep-samples", action="store_true", help="put every sample in the JSON")
    parser.add_argument(
        "--fork-only",
        action="store_true",
        help="only the fork-and-exec path's timing, stalls and rewrites",
    )
    parser.add_argument(
        "--profile",
        action="store_true",
        help="count instructions per launch with callgrind instead",
    )
    parser.add_argument("--worker", choices=("timing", "growth", "callgrind"))
    parser.add_argument("--method", choices=("velmora", "ctypes"), default="velmora")
    parser.add_argument("--path", choices=("spawn", "fork"), default="spawn")
    parser.add_argument("--ballast", type=int, default=0)
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--warmup", type=int, default=50)
    parser.add_argument("--baseline", type=int, default=1000)
    parser.add_argument("--kind", default="start")
    parser.add_argument("--cwd")
    options = parser.parse_args()
    if options.worker == "timing":
        json.dump(worker_timing(options), sys.stdout)
    elif options.worker == "growth":
        json.dump(worker_growth(options), sys.stdout)
    elif options.worker == "callgrind":
        json.dump(worker_callgrind(options), sys.stdout)
    elif options.profile:
        profile(options)
    else:
        drive(options)


if __name__ == "__main__":
    main()
