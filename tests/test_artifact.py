"""What a user gets from the installed wheel, checked on the installed files.

The build flags promise a module that needs nothing but the C library, exports
one symbol and references only old glibc symbol versions; these tests read the
shared library itself instead of trusting the flags. They also check the type
stub with mypy and its stubtest, the package metadata, and the stand-in agent
and example that `make run` uses.
"""

from __future__ import annotations

import ast
import email
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path
from typing import Dict, List, NamedTuple, Optional

import pytest

import velmora
from emulation import python_command
from platforms import (
    C_LIBRARY_NEEDED,
    FREE_THREADED,
    GLIBC,
    IMPLEMENTATION_NAME,
    MODULE_FILE,
    needs_cpython,
)
from sanitizers import SANITIZED

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

from importlib import metadata

ROOT = Path(__file__).resolve().parents[1]
MODULE = Path(velmora.__file__)
OLDEST_GLIBC = (2, 17)
# Weak references that GCC's start-up files put into every shared library;
# they stay unresolved unless a profiler or transactional-memory runtime is
# loaded, and nothing in the module depends on them.
TOOLCHAIN_WEAK_SYMBOLS = {
    "__gmon_start__",
    "_ITM_deregisterTMCloneTable",
    "_ITM_registerTMCloneTable",
}


# --- where it is installed ------------------------------------------------------


def test_module_is_the_installed_library():
    # The stable ABI's name on CPython, the interpreter's own suffix elsewhere.
    assert MODULE.name == MODULE_FILE
    site_dirs = {Path(sysconfig.get_paths()[key]).resolve() for key in ("platlib", "purelib")}
    assert MODULE.resolve().parent in site_dirs, "imported from outside site-packages"
    installed = {str(path) for path in metadata.files("velmora") or []}
    assert {MODULE_FILE, "velmora.pyi", "velmora-stubs/__init__.pyi"} <= installed


def test_stub_is_installed_beside_the_module_and_as_stub_package():
    stub = MODULE.with_name("velmora.pyi")
    text = stub.read_text(encoding="utf-8")
    # A bare annotation would hide the export from star imports under mypy.
    exports = [
        ast.literal_eval(node.value)
        for node in ast.parse(text).body
        if isinstance(node, ast.Assign)
        and any(isinstance(target, ast.Name) and target.id == "__all__" for target in node.targets)
    ]
    assert exports == [velmora.__all__]
    assert re.search(r"^def start_pipeline\(kafka_url: str\) -> None:", text, re.MULTILINE)
    # What an IDE shows for the function: the stub's docstring, which says
    # more than the module's own one-line __doc__.
    [function] = [node for node in ast.parse(text).body if isinstance(node, ast.FunctionDef)]
    shown = ast.get_docstring(function) or ""
    for needed in (
        "../target/release/agent",
        "--kafka-url",
        "current directory",
        "``None``",
        "reaped",
        "TypeError",
        "UnicodeEncodeError",
        "RuntimeError",
        "os error N",
        "audit hook",
        "velmora.start_pipeline",
    ):
        assert needed in shown, needed
    assert (MODULE.parent / "velmora-stubs" / "__init__.pyi").read_text(encoding="utf-8") == text


# --- the shared library as the dynamic linker sees it ----------------------------


class Symbol(NamedTuple):
    name: str
    version: str  # "" when the reference names no version
    kind: str
    binding: str
    defined: bool


def readelf(*options: str) -> str:
    if shutil.which("readelf") is None:
        pytest.fail("readelf (binutils) is needed to inspect the module")
    done = subprocess.run(
        ["readelf", "--wide", *options, str(MODULE)],
        capture_output=True,
        text=True,
        env={**os.environ, "LC_ALL": "C"},
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


_SYMBOL_LINE = re.compile(
    r"^\s*\d+:\s+[0-9a-f]+\s+\S+\s+(?P<kind>\S+)\s+(?P<binding>\S+)\s+\S+"
    r"\s+(?P<index>\S+)\s+(?P<name>\S+)"
)


@pytest.fixture(scope="module")
def dynamic_symbols() -> List[Symbol]:
    symbols = []
    for line in readelf("--dyn-syms").splitlines():
        match = _SYMBOL_LINE.match(line)
        if match is None:
            continue
        name, _, version = match.group("name").partition("@")
        symbols.append(
            Symbol(
                name=name,
                version=version.lstrip("@"),
                kind=match.group("kind"),
                binding=match.group("binding"),
                defined=match.group("index") != "UND",
            )
        )
    return symbols


def test_needs_only_the_c_library():
    dynamic = readelf("--dynamic")
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    assert needed == [C_LIBRARY_NEEDED]
    assert "(RPATH)" not in dynamic and "(RUNPATH)" not in dynamic


def test_exports_only_the_init_function(dynamic_symbols):
    exported = [s for s in dynamic_symbols if s.defined and s.binding != "LOCAL"]
    assert [(s.name, s.kind, s.binding) for s in exported] == [("PyInit_velmora", "FUNC", "GLOBAL")]


def _glibc_version(version: str) -> Optional[tuple]:
    match = re.fullmatch(r"GLIBC_(\d+(?:\.\d+)+)", version)
    return tuple(int(part) for part in match.group(1).split(".")) if match else None


@needs_cpython("the stable ABI's symbol names")
def test_references_only_interpreter_and_old_glibc_symbols(dynamic_symbols):
    undefined = [s for s in dynamic_symbols if not s.defined]
    unexpected = []
    for symbol in undefined:
        if symbol.name.startswith(("Py", "_Py")):
            # Resolved from the hosting interpreter, which versions nothing.
            ok = symbol.version == ""
        elif SANITIZED and symbol.name.startswith(("__asan_", "__ubsan_", "__sanitizer_")):
            # The instrumented build calls into the preloaded runtime.
            ok = symbol.version == ""
        elif symbol.version:
            glibc = _glibc_version(symbol.version)
            ok = glibc is not None and glibc <= OLDEST_GLIBC
        elif not GLIBC:
            # musl versions none of its symbols.
            ok = True
        else:
            ok = symbol.binding == "WEAK" and symbol.name in TOOLCHAIN_WEAK_SYMBOLS
        if not ok:
            unexpected.append(f"{symbol.name}@{symbol.version}" if symbol.version else symbol.name)
    assert unexpected == []
    # The table was read at all: both kinds of reference are there.
    names = {s.name for s in undefined}
    assert "PyModule_Create2" in names and "posix_spawnp" in names


def test_stack_is_not_executable():
    # A library asking for an executable stack fails to load under newer
    # glibc and hardened kernels.
    stack = re.search(r"^\s*GNU_STACK\s.*$", readelf("--program-headers"), re.MULTILINE)
    assert stack is not None
    flags = stack.group(0).split()[6]
    assert flags == "RW"


# --- the type stub, as mypy uses it -------------------------------------------------

MYPY_CASES = {
    # name: (code after "import velmora", error codes of which mypy must
    # report at least one; none for code that must pass)
    "correct calls": (
        "from typing import List\n"
        "from velmora import start_pipeline\n"
        "velmora.start_pipeline('localhost:9092')\n"
        "start_pipeline(kafka_url='localhost:9092')\n"
        "names: List[str] = velmora.__all__\n",
        set(),
    ),
    "int argument": ("velmora.start_pipeline(5)\n", {"arg-type"}),
    "unknown keyword": ("velmora.start_pipeline(url='x')\n", {"call-arg"}),
    "no argument": ("velmora.start_pipeline()\n", {"call-arg"}),
    "two arguments": ("velmora.start_pipeline('a', 'b')\n", {"call-arg"}),
    "result used": ("n: int = velmora.start_pipeline('a')\n", {"func-returns-value", "assignment"}),
    "__all__ used as int": ("n: int = velmora.__all__\n", {"assignment"}),
    "star import": ("from velmora import *\nstart_pipeline('localhost:9092')\n", set()),
    "star import, int argument": ("from velmora import *\nstart_pipeline(5)\n", {"arg-type"}),
}


def _mypy_environment() -> Dict[str, str]:
    # Only the installed stub may answer for velmora.
    return {k: v for k, v in os.environ.items() if k != "MYPYPATH"}


def _require_mypy() -> None:
    assert importlib.util.find_spec("mypy") is not None, "mypy is one of the test requirements"


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory) -> Dict[str, List[str]]:
    """Error codes mypy reports for each case, from one run over all of them."""
    _require_mypy()
    work = tmp_path_factory.mktemp("mypy")
    files = {}
    for index, (name, (code, _)) in enumerate(MYPY_CASES.items()):
        path = work / f"case_{index}.py"
        path.write_text("import velmora\n" + code, encoding="utf-8")
        files[path.name] = name
    (work / "mypy.ini").write_text("[mypy]\n", encoding="utf-8")
    done = subprocess.run(
        python_command(
            "-m",
            "mypy",
            "--strict",
            "--config-file",
            "mypy.ini",
            "--no-error-summary",
            "--no-color-output",
            "--cache-dir",
            str(work / "cache"),
            *sorted(files),
        ),
        cwd=work,
        capture_output=True,
        text=True,
        env=_mypy_environment(),
    )
    assert done.returncode in (0, 1), done.stdout + done.stderr
    errors: Dict[str, List[str]] = {name: [] for name in files.values()}
    for line in done.stdout.splitlines():
        match = re.match(r"^(case_\d+\.py):\d+: error: .*\[([\w-]+)\]$", line)
        if match:
            errors[files[match.group(1)]].append(match.group(2))
        else:
            assert ": error:" not in line, line
    return errors


@pytest.mark.parametrize("case", list(MYPY_CASES))
def test_mypy_checks_calls_against_the_stub(mypy_errors, case):
    expected = MYPY_CASES[case][1]
    reported = set(mypy_errors[case])
    if expected:
        # The stub was found and the call judged by it, not by a fallback.
        assert expected & reported and "import-not-found" not in reported
    else:
        assert reported == set()


@needs_cpython("the symtable module, which mypy's stubtest imports")
def test_stubtest_finds_the_stub_true_to_the_module(tmp_path):
    # stubtest imports the module and compares every name, __all__ and the
    # text signature with the stub.
    _require_mypy()
    # Not every interpreter has sqlite3 for mypy's cache (a musl CPython
    # built without it), and stubtest takes the note as a build error.
    (tmp_path / "mypy.ini").write_text("[mypy]\nsqlite_cache = False\n", encoding="utf-8")
    done = subprocess.run(
        python_command("-m", "mypy.stubtest", "--mypy-config-file", "mypy.ini", "velmora"),
        cwd=tmp_path,
        capture_output=True,
        text=True,
        env=_mypy_environment(),
    )
    assert done.returncode == 0, done.stdout + done.stderr


# --- package metadata -------------------------------------------------------------


@pytest.fixture(scope="module")
def project() -> dict:
    with open(ROOT / "pyproject.toml", "rb") as file:
        return tomllib.load(file)["project"]


def test_metadata_matches_the_project(project):
    meta = metadata.metadata("velmora")
    assert meta["Name"] == project["name"] == "velmora"
    assert meta["Version"] == project["version"]
    assert meta["Summary"] == project["description"] and "\n" not in meta["Summary"]
    assert meta["Requires-Python"] == ">=3.8"
    assert meta["License-Expression"] == project["license"] == "MIT"
    assert meta.get_all("License-File") == project["license-files"]
    assert meta["Author"] == project["authors"][0]["name"]
    assert meta.get_all("Classifier") == project["classifiers"]


def test_classifiers_name_this_interpreter_and_platform():
    classifiers = set(metadata.metadata("velmora").get_all("Classifier"))
    assert "Programming Language :: Python :: {}.{}".format(*sys.version_info[:2]) in classifiers
    assert {"Operating System :: POSIX :: Linux", "Typing :: Typed"} <= classifiers
    implementation = f"Programming Language :: Python :: Implementation :: {IMPLEMENTATION_NAME}"
    assert implementation in classifiers
    if FREE_THREADED:
        # What the index, and the tools that track free-threading support, read.
        assert "Programming Language :: Python :: Free Threading :: 3 - Stable" in classifiers


def test_long_description_is_the_readme():
    # The METADATA file itself, parsed as the email message it is: what
    # importlib.metadata hands back for the body differs between versions
    # (3.15's message object no longer carries it as the payload).
    text = metadata.distribution("velmora").read_text("METADATA")
    assert text is not None
    meta = email.message_from_string(text)
    assert meta["Description-Content-Type"].startswith("text/markdown")
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert meta.get_payload().strip() == readme.strip()
    # An index page shows the description away from the repository: a link
    # to one of its files or headings leads nowhere there.
    targets = re.findall(r"\]\(([^)]*)\)", readme) + re.findall(r"^\[[^]]+\]: *(\S+)", readme, re.M)
    assert [t for t in targets if not t.startswith("https://")] == []


# --- the stand-in agent and the example ---------------------------------------------

AGENT = ROOT / "target" / "release" / "agent"


@pytest.fixture(scope="module")
def agent() -> Path:
    if not os.access(AGENT, os.X_OK):
        pytest.skip("the stand-in agent is not built (`make agent` builds it)")
    return AGENT


@pytest.mark.parametrize(
    "arguments, url",
    [
        (["--kafka-url", "localhost:9092"], "localhost:9092"),
        (["--kafka-url", "-x"], "-x"),
        (["--kafka-url", "--help"], "--help"),
        (["--kafka-url", ""], ""),
        (["--kafka-url=a b"], "a b"),
    ],
)
def test_agent_reports_its_url(agent, arguments, url):
    done = subprocess.run([str(agent), *arguments], capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "")
    [line] = done.stdout.splitlines()
    assert "started" in line and line.endswith(": " + url)


@pytest.mark.parametrize(
    "arguments",
    [
        [],
        ["--kafka-url"],
        ["--verbose"],
        ["localhost:9092"],
        ["--kafka-url", "a", "--kafka-url", "b"],
    ],
)
def test_agent_rejects_bad_usage_with_status_2(agent, arguments):
    done = subprocess.run([str(agent), *arguments], capture_output=True, text=True)
    assert done.returncode == 2
    assert done.stdout == ""
    assert "usage:" in done.stderr and "--kafka-url URL" in done.stderr


def test_agent_help_goes_to_stdout(agent):
    done = subprocess.run([str(agent), "--help"], capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith("usage:") and "--kafka-url URL" in done.stdout


@pytest.mark.parametrize(
    "arguments, url",
    [
        ([], "localhost:9092"),
        # As `make run KAFKA_URL=...` passes them.
        (["--", "broker:1"], "broker:1"),
        (["--", "-x"], "-x"),
        (["--", "--help"], "--help"),
        (["--", "a b"], "a b"),
        (["--", ""], ""),
    ],
)
def test_example_starts_the_agent_from_examples_dir(agent, arguments, url):
    done = subprocess.run(
        python_command("start_agent.py", *arguments),
        cwd=ROOT / "examples",
        capture_output=True,
        text=True,
        stdin=subprocess.DEVNULL,
    )
    assert (done.returncode, done.stderr) == (0, "")
    lines = done.stdout.splitlines()
    assert lines[0] == f"stand-in agent started, kafka url: {url}"
    assert re.fullmatch(r"agent \d+ exited with status 0", lines[1])
