"""The module as the interpreter sees it: its attributes and the once-only rule."""

from __future__ import annotations

import inspect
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


# A subinterpreter attempt, run in a fresh process in either order with the
# main interpreter's import.  "isolated" is the kind that _interpreters (and
# concurrent.interpreters on top of it) creates by default; it refuses
# single-phase modules itself.  "legacy" is the kind embedding servers get
# from Py_NewInterpreter, and every kind before 3.12; with the GIL it lets
# the import reach the init function.  Where the subinterpreter gets the module, it
# calls start_pipeline under an audit hook of its own.
SUBINTERPRETER_IMPORT = """
import importlib.util, json, os, sys, textwrap

try:
    import _interpreters as low  # 3.13 on
    KINDS = {"isolated": lambda: low.create(), "legacy": lambda: low.create("legacy")}
except ImportError:
    import _xxsubinterpreters as low  # 3.8 to 3.12
    if sys.version_info >= (3, 12):
        KINDS = {"isolated": lambda: low.create(), "legacy": lambda: low.create(isolated=False)}
    else:
        KINDS = {"legacy": lambda: low.create()}

def import_in_subinterpreter(kind, name):
    report = os.path.abspath(name + ".json")
    interpreter = KINDS[kind]()
    try:
        failure = low.run_string(interpreter, textwrap.dedent('''
            import json, sys
            events = []
            sys.addaudithook(lambda event, args: event == "velmora.start_pipeline"
                             and events.append(list(args[1])))
            %s
            try:
                module = __import__(%r)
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
        ''' % (prepare, name, report)))
    finally:
        low.destroy(interpreter)
    assert failure is None, failure
    with open(report) as file:
        return json.load(file)

def import_in_main():
    try:
        import velmora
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

if main_first:
    main = import_in_main()
    first = sys.modules["velmora"]
    sub = import_in_subinterpreter(kind, "velmora")
    main_after = import_in_main()
    same_module = sys.modules["velmora"] is first
else:
    sub = import_in_subinterpreter(kind, "velmora")
    main = main_after = import_in_main()
    same_module = None
print(json.dumps(dict(
    refusal=refusal, sub=sub, main=main, main_after=main_after, same_module=same_module
)))
"""


ONCE_ONLY_ERROR = ["ImportError", [ONCE_ONLY]]
# The module is shown working by a failed launch, which the main
# interpreter makes when it imports first; a subinterpreter that goes first
# and is refused launches nothing.
EACH_ORDER = pytest.mark.parametrize(
    "main_first",
    [
        pytest.param(True, id="main first", marks=needs_spawn_exec_report),
        pytest.param(False, id="subinterpreter first"),
    ],
)


def import_in_subinterpreter(run_python, kind, main_first):
    setup = f"kind, main_first, prepare = {kind!r}, {main_first!r}, ''\n"
    return run_python(setup + SUBINTERPRETER_IMPORT, prelude=False).json()


def assert_refused_by_the_interpreter(result):
    # The interpreter refuses the module, not its init function, and as it
    # refuses a single-phase module of its own.
    assert result["sub"][0] == "ImportError" and result["sub"] != ONCE_ONLY_ERROR
    if result["refusal"] is not None:
        [text] = result["refusal"][1]
        assert result["sub"] == ["ImportError", [text.replace("_testsinglephase", "velmora")]]


def assert_main_interpreter_after(result, main_first):
    if main_first:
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
def test_subinterpreter_import_only_after_the_main_interpreter(run_python, kind, main_first):
    result = import_in_subinterpreter(run_python, kind, main_first)
    if kind == "isolated":
        assert_refused_by_the_interpreter(result)
    elif main_first:
        assert result["sub"] == ONCE_ONLY_ERROR
    elif sys.version_info < (3, 13):
        # Up to 3.12 the module lives in that subinterpreter, and its launches
        # raise their event there.
        argv = ["../target/release/agent", "--kafka-url", "x"]
        assert result["sub"] == [["start_pipeline"], [launch_failure(2)], [argv]]
    else:
        # Later versions run the init function in the main interpreter first
        # and then again for the subinterpreter, which gets the refusal.
        assert result["sub"] == ONCE_ONLY_ERROR
    assert_main_interpreter_after(result, main_first)


@needs_cpython("subinterpreters")
@pytest.mark.skipif(
    not FREE_THREADED,
    reason="with the GIL a legacy subinterpreter lets the import reach the init function: "
    "test_subinterpreter_import_only_after_the_main_interpreter",
)
@EACH_ORDER
def test_free_threaded_refuses_the_module_in_every_subinterpreter(run_python, main_first):
    # Even the kind that embedding servers get: the free-threaded build
    # checks a legacy subinterpreter's imports as it checks an isolated one's.
    result = import_in_subinterpreter(run_python, "legacy", main_first)
    assert_refused_by_the_interpreter(result)
    assert_main_interpreter_after(result, main_first)


@needs_cpython("subinterpreters")
@pytest.mark.skipif(
    sys.version_info >= (3, 13),
    reason="from 3.13 on the init function runs in the main interpreter",
)
@needs_spawn_exec_report  # the module is shown working by a failed launch
def test_a_replaced_audit_function_in_a_subinterpreter_is_not_trusted(run_python):
    # Replaced before the subinterpreter's first import: the module raises
    # its event through the interpreter's own function, or refuses to load.
    setup = "kind, main_first, prepare = 'legacy', False, 'sys.audit = lambda *args: None'\n"
    result = run_python(setup + SUBINTERPRETER_IMPORT, prelude=False).json()
    if sys.version_info < (3, 9):
        # A 3.8 subinterpreter's sys has no definition to find it in, and
        # the function now in its place is not CPython's.
        assert result["sub"] == ["ImportError", [NO_AUDIT_FUNCTION]]
    else:
        argv = ["../target/release/agent", "--kafka-url", "x"]
        assert result["sub"] == [["start_pipeline"], [launch_failure(2)], [argv]]
