"""Calls and first imports that run at the same time, with no interpreter lock.

A free-threaded CPython runs Python threads in parallel, so nothing the
module shares between calls may lean on the GIL: a dictionary a C caller
hands to several threads, the once-only initialization, and the GIL itself,
which must stay off once the module is imported. With the GIL the same
cases run in turns and must give the same outcomes.
"""

from __future__ import annotations

import pytest

from conftest import ONCE_ONLY, SNIPPET_PRELUDE, launch_failure
from platforms import FREE_THREADED, needs_cpython
from emulation import needs_spawn_exec_report
from .stress_support import assert_path_taken, record_urls

# Threads call through PyObject_Call with one dictionary while another
# keeps putting a new str in it, which frees the one before. An audit hook
# checks each URL the module would launch with and refuses the launch, so no
# process is made and the calls can be many.
SHARED_KEYWORDS = """
import ctypes, re, threading

call = ctypes.pythonapi.PyObject_Call
call.restype = ctypes.py_object
call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]

class Refused(Exception):
    pass

def refuse(event, args):
    if event == "velmora.start_pipeline":
        raise Refused(args[1][2])

sys.addaudithook(refuse)
shared = {{"kafka_url": "url-0"}}
barrier = threading.Barrier({callers} + 1)
callers_done = threading.Event()
wrong = []

def replace():
    barrier.wait()
    number = 0
    while not callers_done.is_set():
        number += 1
        shared["kafka_url"] = "url-%d" % number

def start():
    barrier.wait()
    for _ in range({calls}):
        try:
            call(velmora.start_pipeline, (), shared)
        except Refused as refusal:
            if not re.fullmatch(r"url-[0-9]+", refusal.args[0]):
                wrong.append(repr(refusal.args[0]))
        except BaseException as error:
            wrong.append(repr(error))

replacer = threading.Thread(target=replace)
callers = [threading.Thread(target=start) for _ in range({callers})]
for thread in [replacer, *callers]:
    thread.start()
for thread in callers:
    thread.join()
callers_done.set()
replacer.join()
emit(wrong=wrong[:10], count=len(wrong))
"""

CALLERS = 4
CALLS_PER_CALLER = 20000


@needs_cpython("calling the module through PyObject_Call, with ctypes")
def test_a_keyword_dictionary_shared_between_threads(run_python):
    report = run_python(SHARED_KEYWORDS.format(callers=CALLERS, calls=CALLS_PER_CALLER)).json()
    assert report == {"wrong": [], "count": 0}


# The import under a record of every warning, then the calls; the GIL is
# asked for after each.
WITHOUT_THE_GIL = """
import sys, warnings

with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import velmora
warned = [str(warning.message) for warning in caught]
gil_after_import = sys._is_gil_enabled()
{prelude}
import threading

barrier = threading.Barrier({threads})
outcomes = {{}}

def start_agents(thread):
    barrier.wait()
    for number in range({calls}):
        url = "thread-%d-%d" % (thread, number)
        outcomes[url] = outcome(url)

workers = [threading.Thread(target=start_agents, args=(t,)) for t in range({threads})]
for thread in workers:
    thread.start()
for thread in workers:
    thread.join()
emit(warned=warned, gil_after_import=gil_after_import, gil_after_calls=sys._is_gil_enabled(),
     outcomes=outcomes, statuses=reap_all())
"""

THREADS = 8
CALLS_PER_THREAD = 25


@pytest.mark.skipif(
    not FREE_THREADED,
    reason="needs a free-threaded CPython: with the GIL the calls take turns "
    "(test_thread_load runs them)",
)
def test_calls_in_parallel_keep_the_gil_off(run_python, fake_libc, path_env, creation_path, probe):
    report = run_python(
        WITHOUT_THE_GIL.format(prelude=SNIPPET_PRELUDE, threads=THREADS, calls=CALLS_PER_THREAD),
        env=path_env,
        cwd=probe.work,
        prelude=False,
    ).json()
    assert report["warned"] == []
    assert report["gil_after_import"] is False
    assert report["gil_after_calls"] is False
    urls = [f"thread-{t}-{n}" for t in range(THREADS) for n in range(CALLS_PER_THREAD)]
    assert report["outcomes"] == {url: None for url in urls}
    assert report["statuses"] == [0] * len(urls)
    records = probe.wait(len(urls))
    assert sorted(record_urls(records)) == sorted(url.encode() for url in urls)
    assert_path_taken(fake_libc, creation_path)


# Each round a fresh process whose threads all make the first initialization
# at once: through the import system under a name of their own each (the
# import locks are per name, and the module is single-phase: the last part
# of the name finds PyInit_velmora), or by calling PyInit_velmora itself.
FIRST_INITIALIZATIONS = """
import ctypes, importlib.machinery, importlib.util, json, os, sys, threading

origin = importlib.util.find_spec("velmora").origin
barrier = threading.Barrier({threads})
results = {{}}

def by_import(thread):
    name = "copy%d.velmora" % thread
    # A path of its own, as each import finds one: CPython 3.13t interns an
    # extension's path for its __file__, unguarded, while another thread's
    # import of the same string object reads it, a race of CPython's that
    # ThreadSanitizer reports once load makes the two overlap.
    path = os.fsdecode(os.fsencode(origin))
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    barrier.wait()
    return importlib.util.module_from_spec(spec)

def by_init_function(thread):
    init = ctypes.PyDLL(origin).PyInit_velmora
    init.restype = ctypes.py_object
    init.argtypes = []
    barrier.wait()
    return init()

def initialize(thread):
    try:
        results[thread] = {way}(thread)
    except BaseException as error:
        results[thread] = [type(error).__name__, list(error.args)]

threads = [threading.Thread(target=initialize, args=(t,)) for t in range({threads})]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
modules = {{id(m): m for m in results.values() if not isinstance(m, list)}}
refusals = [r for r in results.values() if isinstance(r, list)]
report = dict(modules=len(modules), refusals=refusals)
if len(modules) == 1:
    [module] = modules.values()
    report.update(
        all=module.__all__,
        bound=module.start_pipeline.__self__ is module,
        named=module.start_pipeline.__module__ == module.__name__,
    )
    try:
        module.start_pipeline("x")
    except RuntimeError as error:
        report.update(call=list(error.args))
try:
    import velmora
except ImportError as error:
    report.update(later=list(error.args))
print(json.dumps(report))
"""

ROUNDS = 20
INITIALIZING_THREADS = 4


@needs_cpython("single-phase initialization, and PyInit_velmora through ctypes.PyDLL")
@needs_spawn_exec_report  # the module is shown working by a failed launch
@pytest.mark.parametrize("way", ["by_import", "by_init_function"])
def test_first_initializations_at_once(run_python, way):
    for _ in range(ROUNDS):
        report = run_python(
            FIRST_INITIALIZATIONS.format(threads=INITIALIZING_THREADS, way=way), prelude=False
        ).json()
        # One module, whoever finished first; the others share it or are
        # refused as any later initialization is.
        assert report["modules"] == 1, report
        assert all(r == ["ImportError", [ONCE_ONLY]] for r in report["refusals"]), report
        assert report["all"] == ["start_pipeline"]
        assert report["bound"] and report["named"]
        assert report["call"] == [launch_failure(2)]
        assert report["later"] == [ONCE_ONLY]
