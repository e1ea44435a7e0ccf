"""The module as the interpreter sees it: its attributes and the once-only rule."""

from __future__ import annotations

import concurrent.futures
import inspect
import json
import os
import shutil
import sys
import textwrap
import types

import pytest

import velmora
from conftest import ONCE_ONLY, launch_failure
from test_audit import NO_AUDIT_FUNCTION
from emulation import needs_spawn_exec_report
from platforms import (
    CPYTHON,
    FREE_THREADED,
    MODULE_FILE,
    NO_LEGACY_SUBINTERPRETER,
    needs_cpython,
)


def test_module_attributes():
    assert velmora.__name__ == "velmora"
    assert type(velmora.__all__) is list
    assert velmora.__all__ == ["start_pipeline"]
    assert type(velmora.__all__[0]) is str
    assert velmora.__file__.endswith("/" + MODULE_FILE)
    # One line, a sentence, describing the module.
    assert isinstance(velmora.__doc__, str)
    assert velmora.__doc__.strip() and "\n" not in velmora.__doc__
    # Nothing beyond what the import machinery adds and the one function.
    public = {name for name in vars(velmora) if not name.startswith("__")}
    assert public == {"start_pipeline"}


def test_star_import_gives_only_start_pipeline():
    namespace = {}
    exec("from velmora import *", namespace)
    assert set(namespace) - {"__builtins__"} == {"start_pipeline"}
    assert namespace["start_pipeline"] is velmora.start_pipeline


def test_start_pipeline_is_a_builtin_bound_to_the_module():
    function = velmora.start_pipeline
    if CPYTHON:
        assert type(function) is types.BuiltinFunctionType
    else:
        # PyPy's own builtins have a type of their own; C functions have
        # the one CPython's share.
        assert type(function).__name__ == "builtin_function_or_method"
    assert function.__self__ is velmora
    assert function.__module__ == velmora.__name__
    assert function.__name__ == "start_pipeline"
    assert function.__qualname__ == "start_pipeline"
    assert function.__text_signature__ == "(kafka_url)"
    assert function.__doc__ == "Starts the eBPF agent pipeline"


def test_signature_is_one_positional_or_keyword_parameter():
    parameters = list(inspect.signature(velmora.start_pipeline).parameters.values())
    assert [(p.name, p.kind, p.default) for p in parameters] == [
        ("kafka_url", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty)
    ]


# Each way of initializing the module a second time, run in a fresh process
# because it changes the process for good.  After the refusal the module
# that was imported first must still be the one in use and still work.
SECOND_INIT = {
    "init function called again": """
        import ctypes
        init = ctypes.PyDLL(velmora.__file__).PyInit_velmora
        init.restype = ctypes.py_object
        init.argtypes = []
        try:
            init()
        except BaseException as error:
            refused = [type(error).__name__, list(error.args)]
        else:
            refused = None
    """,
    "re-import after removal from sys.modules": """
        first = sys.modules.pop("velmora")
        try:
            import velmora
        except BaseException as error:
            refused = [type(error).__name__, list(error.args)]
        else:
            refused = None
        velmora = first
    """,
}


@needs_spawn_exec_report  # the last call shows the module working by a failed launch
@pytest.mark.parametrize(
    "attempt",
    [
        pytest.param(
            SECOND_INIT["init function called again"],
            id="init function called again",
            marks=needs_cpython("calling PyInit_velmora through ctypes.PyDLL"),
        ),
        pytest.param(
            SECOND_INIT["re-import after removal from sys.modules"],
            id="re-import after removal from sys.modules",
            marks=needs_cpython("running a single-phase module's init function on each import"),
        ),
    ],
)
def test_second_initialization_is_refused(run_python, attempt):
    result = run_python(
        "first = velmora\n"
        + textwrap.dedent(attempt)
        + """
emit(
    refused=refused,
    same_module=velmora is first,
    all=velmora.__all__,
    function_bound=velmora.start_pipeline.__self__ is first,
    call=outcome("x"),
)
"""
    ).json()
    assert result == {
        "refused": ["ImportError", [ONCE_ONLY]],
        "same_module": True,
        "all": ["start_pipeline"],
        "function_bound": True,
        # Run from a directory without an agent: the call reaches the launcher.
        "call": ["RuntimeError", [launch_failure(2)]],
    }


@needs_cpython("calling PyInit_velmora through ctypes.PyDLL")
def test_first_initialization_through_the_init_function_blocks_import(run_python):
    # The once-only rule holds per process, whoever made the first call.
    result = run_python(
        """
        import ctypes, importlib.util, json, sys
        spec = importlib.util.find_spec("velmora")
        init = ctypes.PyDLL(spec.origin).PyInit_velmora
        init.restype = ctypes.py_object
        init.argtypes = []
        module = init()
        try:
            import velmora
        except ImportError as error:
            refused = list(error.args)
        else:
            refused = None
        print(json.dumps(dict(
            name=module.__name__,
            all=module.__all__,
            refused=refused,
            in_sys_modules="velmora" in sys.modules,
        )))
        """,
        prelude=False,
    ).json()
    assert result == {
        "name": "velmora",
        "all": ["start_pipeline"],
        "refused": [ONCE_ONLY],
        "in_sys_modules": False,
    }


@needs_cpython("calling PyInit_velmora through ctypes.PyDLL")
@pytest.mark.skipif(
    sys.version_info < (3, 9),
    reason="CPython 3.8 reads nothing of sys.__spec__ when the init looks sys up",
)
@needs_spawn_exec_report  # the module is shown working by a failed launch
def test_an_initialization_nested_in_the_first_leaves_one_module(run_python):
    # One thread, no race: the import machinery reads
    # sys.__spec__._initializing when the init looks sys up, and from there
    # the init function runs again and finishes first. The outer one must
    # take that module and release its own module and audit function, once
    # each (released twice, the function is freed under the outer call: a
    # debug build or the sanitizers see it).
    result = run_python(
        """
        import ctypes, gc, importlib.util, json, sys, types
        init = ctypes.PyDLL(importlib.util.find_spec("velmora").origin).PyInit_velmora
        init.restype = ctypes.py_object
        init.argtypes = []

        class Spec:
            @property
            def _initializing(self):
                sys.__spec__ = spec
                nested.append(init())
                return False

        nested, spec = [], sys.__spec__
        sys.__spec__ = Spec()
        import velmora
        try:
            velmora.start_pipeline("x")
        except RuntimeError as error:
            call = list(error.args)
        gc.collect()
        print(json.dumps(dict(
            nested=[module is velmora for module in nested],
            call=call,
            modules=sum(isinstance(o, types.ModuleType) and "start_pipeline" in vars(o)
                        for o in gc.get_objects()),
        )))
        """,
        prelude=False,
    ).json()
    assert result == {"nested": [True], "call": [launch_failure(2)], "modules": 1}


@needs_cpython("calling PyInit_velmora through ctypes.PyDLL")
@needs_spawn_exec_report  # the module is shown working by a failed launch
def test_initializations_on_many_threads_at_once_give_one_module(run_python):
    # With no GIL they overlap: each that loses to another of its own
    # interpreter takes the winner's module, which it reads through the
    # published record. Under ThreadSanitizer a relaxed order there shows as
    # a data race on the record. With the GIL they take turns.
    result = run_python(
        """
        import ctypes, importlib.util, json, threading, types
        init = ctypes.PyDLL(importlib.util.find_spec("velmora").origin).PyInit_velmora
        init.restype = ctypes.py_object
        init.argtypes = []
        threads = 8
        start = threading.Barrier(threads)
        outcomes = [None] * threads

        def initialize(index):
            start.wait()
            try:
                outcomes[index] = init()
            except ImportError as error:
                outcomes[index] = list(error.args)

        running = [threading.Thread(target=initialize, args=(i,)) for i in range(threads)]
        for thread in running:
            thread.start()
        for thread in running:
            thread.join()
        modules = [o for o in outcomes if isinstance(o, types.ModuleType)]
        try:
            modules[0].start_pipeline("x")
        except RuntimeError as error:
            call = list(error.args)
        print(json.dumps(dict(
            modules=len({id(module) for module in modules}),
            refusals=sorted({json.dumps(o) for o in outcomes if o not in modules}),
            call=call,
        )))
        """,
        prelude=False,
    ).json()
    assert result["modules"] == 1
    assert set(result["refusals"]) <= {json.dumps([ONCE_ONLY])}
    assert result["call"] == [launch_failure(2)]


# A subinterpreter attempt, run in a fresh process in one of several orders
# with the main interpreter's import.  "isolated" is the kind that
# _interpreters (and concurrent.interpreters on top of it) creates by
# default; it refuses single-phase modules itself.  "legacy" is the kind
# embedding servers get from Py_NewInterpreter, and every kind before 3.12;
# with the GIL it lets the import reach the init function.  Where the
# subinterpreter gets the module, it calls start_pipeline under an audit
# hook of its own.
SUBINTERPRETER_IMPORT = """
import importlib.util, json, os, sys, textwrap, threading

try:
    import _interpreters as low  # 3.13 on
    KINDS = {"isolated": lambda: low.create(), "legacy": lambda: low.create("legacy")}
except ImportError:
    import _xxsubinterpreters as low  # 3.8 to 3.12
    if sys.version_info >= (3, 12):
        KINDS = {"isolated": lambda: low.create(), "legacy": lambda: low.create(isolated=False)}
    else:
        KINDS = {"legacy": lambda: low.create()}

# In the race each side has found the module, and the library is loaded,
# before the two start together: neither then waits for the other's path
# search or dlopen, and their initializations overlap as often as they can.
# The subinterpreter spins, where a blocked read would wake late.
ready, go = os.pipe(), os.pipe()
WAIT_FOR_GO = '''
os.write(%d, b".")
os.set_blocking(%d, False)
while True:
    try:
        os.read(%d, 1)
        break
    except BlockingIOError:
        pass
''' % (ready[1], go[0], go[0])

def import_in_subinterpreter(kind, name, racing=False):
    report = os.path.abspath(name + ".json")
    interpreter = KINDS[kind]()
    try:
        failure = low.run_string(interpreter, textwrap.dedent('''
            import importlib.util, json, os, sys
            events = []
            sys.addaudithook(lambda event, args: event == "velmora.start_pipeline"
                             and events.append(list(args[1])))
            %s
            name, racing = %r, %r
            if racing:
                spec = importlib.util.find_spec(name)
                exec(%r)
            try:
                module = spec.loader.create_module(spec) if racing else __import__(name)
            except BaseException as error:
                outcome = [type(error).__name__, list(error.args)]
            else:
                outcome = [module.__all__]
                try:
                    module.start_pipeline("x")
                except RuntimeError as error:
                    outcome += [list(error.args), events]
            with open(%r, "w") as file:
                json.dump(outcome, file)
        ''' % (prepare, name, racing, WAIT_FOR_GO, report)))
    finally:
        low.destroy(interpreter)
    assert failure is None, failure
    with open(report) as file:
        return json.load(file)

def import_in_main(spec=None):
    try:
        if spec is None:
            import velmora
        else:
            velmora = spec.loader.create_module(spec)
    except BaseException as error:
        return [type(error).__name__, list(error.args)]
    try:
        velmora.start_pipeline("x")
    except RuntimeError as error:
        return list(error.args)

# CPython's own refusal, for a single-phase module of its test suite.
refusal = None
if "isolated" in KINDS and importlib.util.find_spec("_testsinglephase") is not None:
    refusal = import_in_subinterpreter("isolated", "_testsinglephase")

same_module = None
if order == "main first":
    main = import_in_main()
    first = sys.modules["velmora"]
    sub = import_in_subinterpreter(kind, "velmora")
    main_after = import_in_main()
    same_module = sys.modules["velmora"] is first
elif order == "subinterpreter first":
    sub = import_in_subinterpreter(kind, "velmora")
    main = main_after = import_in_main()
elif order == "inside the main interpreter's init":
    # The import machinery reads sys.__spec__._initializing when the init
    # looks sys up (3.9 on): the subinterpreter imports from in there, once.
    class Spec:
        @property
        def _initializing(self):
            sys.__spec__ = spec
            inner.append(import_in_subinterpreter(kind, "velmora"))
            return False
    inner, spec = [], sys.__spec__
    sys.__spec__ = Spec()
    main = import_in_main()
    [sub] = inner
    first = sys.modules.get("velmora")
    main_after = import_in_main()
    if first is not None:
        same_module = sys.modules["velmora"] is first
else:  # "at once": a thread imports in the subinterpreter as this one does
    import ctypes
    spec = importlib.util.find_spec("velmora")
    ctypes.PyDLL(spec.origin)
    racing = {}
    def race():
        try:
            racing["sub"] = import_in_subinterpreter(kind, "velmora", racing=True)
        finally:
            os.write(ready[1], b".")  # should it fail before it is ready
    thread = threading.Thread(target=race)
    thread.start()
    os.read(ready[0], 1)
    os.write(go[1], b".")
    main = main_after = import_in_main(spec)
    thread.join()
    sub = racing["sub"]
print(json.dumps(dict(
    refusal=refusal, sub=sub, main=main, main_after=main_after, same_module=same_module
)))
"""


ONCE_ONLY_ERROR = ["ImportError", [ONCE_ONLY]]
MAIN_FIRST = "main first"
SUBINTERPRETER_FIRST = "subinterpreter first"
INSIDE_MAIN_INIT = "inside the main interpreter's init"
AT_ONCE = "at once"
# The module is shown working by a failed launch, which the main
# interpreter makes when it imports first; a subinterpreter that goes first
# and is refused launches nothing.
EACH_ORDER = pytest.mark.parametrize(
    "order",
    [
        pytest.param(MAIN_FIRST, marks=needs_spawn_exec_report),
        pytest.param(SUBINTERPRETER_FIRST),
    ],
)
# What a subinterpreter that got the module reports: its launch, failed for
# want of an agent, and the argv its audit hook saw.
SUBINTERPRETER_LAUNCH = [
    ["start_pipeline"],
    [launch_failure(2)],
    [["../target/release/agent", "--kafka-url", "x"]],
]


def import_in_subinterpreter(run_python, kind, order, cwd=None, prepare=""):
    setup = f"kind, order, prepare = {kind!r}, {order!r}, {prepare!r}\n"
    return run_python(setup + SUBINTERPRETER_IMPORT, cwd=cwd, prelude=False)


def refused_by_the_interpreter(result):
    """Whether the interpreter refused the module, not its init function, and
    as it refuses a single-phase module of its own."""
    if result["sub"][0] != "ImportError" or result["sub"] == ONCE_ONLY_ERROR:
        return False
    if result["refusal"] is None:
        return True
    [text] = result["refusal"][1]
    return result["sub"] == ["ImportError", [text.replace("_testsinglephase", "velmora")]]


def assert_refused_by_the_interpreter(result):
    assert refused_by_the_interpreter(result), result


def assert_main_interpreter_after(result, order):
    if order == MAIN_FIRST:
        # Imported, and the call reached the launcher.
        assert result["main"] == result["main_after"] == [launch_failure(2)]
        assert result["same_module"] is True
    else:
        # The attempt used up the one initialization, even when refused.
        assert result["main"] == ONCE_ONLY_ERROR


@needs_cpython("subinterpreters")
@pytest.mark.parametrize(
    "kind",
    [
        pytest.param(
            "isolated",
            marks=pytest.mark.skipif(
                sys.version_info < (3, 12),
                reason="isolated subinterpreters, which refuse single-phase modules, "
                "arrived in 3.12",
            ),
        ),
        pytest.param(
            "legacy",
            # Up to 3.12 the subinterpreter that imports first launches too.
            marks=[NO_LEGACY_SUBINTERPRETER.mark]
            + ([needs_spawn_exec_report] if sys.version_info < (3, 13) else []),
        ),
    ],
)
@EACH_ORDER
def test_subinterpreter_import_only_after_the_main_interpreter(run_python, kind, order):
    result = import_in_subinterpreter(run_python, kind, order).json()
    if kind == "isolated":
        assert_refused_by_the_interpreter(result)
    elif order == MAIN_FIRST:
        assert result["sub"] == ONCE_ONLY_ERROR
    elif sys.version_info < (3, 13):
        # Up to 3.12 the module lives in that subinterpreter, and its launches
        # raise their event there.
        assert result["sub"] == SUBINTERPRETER_LAUNCH
    else:
        # Later versions run the init function in the main interpreter first
        # and then again for the subinterpreter, which gets the refusal.
        assert result["sub"] == ONCE_ONLY_ERROR
    assert_main_interpreter_after(result, order)


def nested_kind(kind):
    # Every row launches, in one interpreter or the other, but 3.12's
    # isolated one, which only refuses.
    marks = [needs_spawn_exec_report] if kind == "legacy" or sys.version_info >= (3, 13) else []
    if kind == "isolated":
        marks.append(
            pytest.mark.skipif(
                sys.version_info < (3, 12), reason="isolated subinterpreters arrived in 3.12"
            )
        )
    return pytest.param(kind, marks=marks)


@needs_cpython("subinterpreters")
@pytest.mark.skipif(
    sys.version_info < (3, 9),
    reason="CPython 3.8 reads nothing of sys.__spec__ when the init looks sys up",
)
@pytest.mark.parametrize("kind", [nested_kind("isolated"), nested_kind("legacy")])
def test_subinterpreter_import_inside_the_main_interpreters_init(run_python, kind):
    # One thread, no race: the subinterpreter's initialization runs inside
    # the main interpreter's, and finishes first.
    result = import_in_subinterpreter(run_python, kind, INSIDE_MAIN_INIT).json()
    refused = kind == "isolated" or FREE_THREADED
    if sys.version_info >= (3, 13):
        # The inner initialization ran in the main interpreter, on the
        # subinterpreter's behalf: the outer one takes its module.
        assert result["main"] == result["main_after"] == [launch_failure(2)]
        assert result["same_module"] is True
        if refused:
            assert_refused_by_the_interpreter(result)
        else:
            assert result["sub"] == ONCE_ONLY_ERROR
    else:
        # The module kept is the subinterpreter's, which the main
        # interpreter must not use: it is refused, and the process ends
        # cleanly (json() checks the exit).
        assert result["main"] == result["main_after"] == ONCE_ONLY_ERROR
        if refused:
            assert_refused_by_the_interpreter(result)
        else:
            assert result["sub"] == SUBINTERPRETER_LAUNCH


# A process can initialize the module only once, so the race runs in many
# processes, several at a time.
RACES = 80
# From 3.14 on, the once-only ImportError of an init function run in the
# main interpreter on a subinterpreter's behalf reaches the subinterpreter in
# CPython's own words.
INIT_FAILED_ON_ITS_BEHALF = [
    "ImportError",
    ["failed to import from subinterpreter due to exception"],
]


@needs_cpython("subinterpreters")
@pytest.mark.skipif(
    sys.version_info < (3, 12),
    reason="subinterpreters with a lock of their own, which can race the main interpreter, "
    "arrived in 3.12",
)
@pytest.mark.skipif(
    sys.version_info[:2] == (3, 13),
    reason="3.13 runs a subinterpreter's init function in the main interpreter, and crashes "
    "where it raises there, as the once-only ImportError does for the one that loses "
    "(CPython gh-144601; 3.13.0 and 3.13.5 crash so)",
)
def test_an_isolated_subinterpreter_racing_the_main_interpreter(run_python, tmp_path):
    true = shutil.which("true")
    assert true is not None

    def race(index):
        # An agent that starts everywhere: the main interpreter's module is
        # shown working by a launch that returns.
        work = tmp_path / f"race-{index}" / "work"
        release = work.parent / "target" / "release"
        release.mkdir(parents=True)
        work.mkdir()
        (release / "agent").symlink_to(true)
        return import_in_subinterpreter(run_python, "isolated", AT_ONCE, cwd=work)

    with concurrent.futures.ThreadPoolExecutor(min(8, os.cpu_count() or 1)) as pool:
        runs = list(pool.map(race, range(RACES)))
    # No signal, no abort: each ended as it should.
    assert [(run.returncode, run.stderr) for run in runs if run.returncode != 0] == []

    def outcomes(result):
        if result["main"] is None:
            main = "launched"
        else:
            assert result["main"] == ONCE_ONLY_ERROR
            main = "once only"
        if refused_by_the_interpreter(result):
            sub = "refused"
        else:
            assert result["sub"] == (
                INIT_FAILED_ON_ITS_BEHALF if sys.version_info >= (3, 14) else ONCE_ONLY_ERROR
            )
            sub = "once only"
        return main, sub

    # One of the two finished first and kept the module for its own
    # interpreter, so not both are refused by the init function. (Both
    # can get past it: once the main interpreter's import has finished, a
    # subinterpreter is refused by the interpreter without running the init.)
    seen = {outcomes(run.json()) for run in runs}
    assert ("once only", "once only") not in seen


# Isolated subinterpreters on threads of their own, each importing at once
# after the main interpreter has: the order that keeps the process whole on
# 3.13, where an init function that fails on a subinterpreter's behalf
# crashes it (see the race above). Only the imports run at once: the
# interpreters are made, and each finds the module, one at a time, and the
# reports go to a folder off sys.path. Free-threaded 3.13 lists a directory
# of sys.path for an import, and on musl that listing sometimes fails
# (BlockingIOError) while other subinterpreters list theirs, and making
# several at once under qemu-user sometimes fails to import encodings, with
# or without the module.
AFTER_THE_MAIN_INTERPRETER = """
import json, os, sys, threading
import velmora
try:
    import _interpreters as low  # 3.13 on
    create = lambda: low.create("isolated")
except ImportError:
    import _xxsubinterpreters as low  # 3.12, whose default kind is isolated
    create = low.create

def run(interpreter, code):
    # 3.13's run_string returns what the code raised; 3.12's raises it.
    failed = low.run_string(interpreter, code)
    if failed is not None:
        raise RuntimeError(failed)

os.mkdir("reports")
interpreters = [create() for _ in range(8)]
for interpreter in interpreters:
    run(interpreter, "import importlib.util, json; assert importlib.util.find_spec('velmora')")

def attempt(index):
    report = os.path.abspath("reports/sub-%d.json" % index)
    run(interpreters[index], '''
try:
    import velmora
except BaseException as error:
    outcome = [type(error).__name__, list(error.args)]
else:
    outcome = None
with open(%r, "w") as file:
    json.dump(outcome, file)
''' % report)

threads = [threading.Thread(target=attempt, args=(i,)) for i in range(8)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
for interpreter in interpreters:
    low.destroy(interpreter)
subs = []
for index in range(8):
    with open("reports/sub-%d.json" % index) as file:
        subs.append(json.load(file))
try:
    velmora.start_pipeline("x")
except RuntimeError as error:
    main = list(error.args)
print(json.dumps(dict(subs=subs, main=main, same=sys.modules["velmora"] is velmora)))
"""


@needs_cpython("subinterpreters")
@pytest.mark.skipif(sys.version_info < (3, 12), reason="isolated subinterpreters arrived in 3.12")
@needs_spawn_exec_report  # the module is shown working by a failed launch
def test_isolated_subinterpreters_after_the_main_interpreter_are_refused(run_python, tmp_path):
    def run(index):
        cwd = tmp_path / f"run-{index}"
        cwd.mkdir()
        return run_python(AFTER_THE_MAIN_INTERPRETER, cwd=cwd, prelude=False)

    with concurrent.futures.ThreadPoolExecutor(min(8, os.cpu_count() or 1)) as pool:
        runs = list(pool.map(run, range(20)))
    assert [(run.returncode, run.stderr) for run in runs if run.returncode != 0] == []
    for result in (run.json() for run in runs):
        # Each refused by the interpreter itself, none by the init function,
        # which does not run again; the main interpreter's module works on.
        assert all(
            sub is not None and sub[0] == "ImportError" and sub != ONCE_ONLY_ERROR
            for sub in result["subs"]
        ), result["subs"]
        assert result["main"] == [launch_failure(2)] and result["same"] is True


@needs_cpython("subinterpreters")
@pytest.mark.skipif(
    not FREE_THREADED,
    reason="with the GIL a legacy subinterpreter lets the import reach the init function: "
    "test_subinterpreter_import_only_after_the_main_interpreter",
)
@EACH_ORDER
def test_free_threaded_refuses_the_module_in_every_subinterpreter(run_python, order):
    # Even the kind that embedding servers get: the free-threaded build
    # checks a legacy subinterpreter's imports as it checks an isolated one's.
    result = import_in_subinterpreter(run_python, "legacy", order).json()
    assert_refused_by_the_interpreter(result)
    assert_main_interpreter_after(result, order)


@needs_cpython("subinterpreters")
@pytest.mark.skipif(
    sys.version_info >= (3, 13),
    reason="from 3.13 on the init function runs in the main interpreter",
)
@needs_spawn_exec_report  # the module is shown working by a failed launch
def test_a_replaced_audit_function_in_a_subinterpreter_is_not_trusted(run_python):
    # Replaced before the subinterpreter's first import: the module raises
    # its event through the interpreter's own function, or refuses to load.
    result = import_in_subinterpreter(
        run_python, "legacy", SUBINTERPRETER_FIRST, prepare="sys.audit = lambda *args: None"
    ).json()
    if sys.version_info < (3, 9):
        # A 3.8 subinterpreter's sys has no definition to find it in, and
        # the function now in its place is not CPython's.
        assert result["sub"] == ["ImportError", [NO_AUDIT_FUNCTION]]
    else:
        assert result["sub"] == SUBINTERPRETER_LAUNCH
