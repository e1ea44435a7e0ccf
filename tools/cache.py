"""The cache of prepared environments: Debian roots, interpreters, C libraries.

Everything the sessions build outside the clone lives in one directory,
``VELMORA_CACHE`` (default ``/var/cache/velmora``), one entry per recipe:

* an entry's name ends in a key (``key``): a digest of its recipe (the data
  it is made from) and of the code of its builder and of every module of
  tools/ that the builder imports, so that a changed recipe or builder makes
  a new entry and never takes an old one for its own;
* it is built as ``NAME.partial`` and renamed to ``NAME`` only when whole,
  under a lock, so that an interrupted build is never used and two sessions
  that need the same entry build it once;
* its manifest (``manifest.json``), written by the build, says what it holds.

Nothing here builds anything by itself: ``prepare`` builds an entry the
first time a session asks for it.
"""

from __future__ import annotations

import ast
import dataclasses
import fcntl
import hashlib
import io
import json
import os
import shutil
import sys
import time
import tokenize
from dataclasses import dataclass
from functools import lru_cache
from pathlib import Path
from typing import Callable, Iterable, List, Optional, Set

from common import named

MANIFEST = "manifest.json"


def cache_dir() -> Path:
    return Path(os.environ.get("VELMORA_CACHE", "/var/cache/velmora"))


def needs_root(what: str, uses: str) -> Optional[str]:
    """Why ``what``, which needs root for ``uses``, cannot be had here; None if it can."""
    if sys.platform != "linux":
        return f"{what} needs Linux"
    if os.geteuid() != 0:
        return f"{what} needs root ({uses})"
    return None


TOOLS = Path(__file__).resolve().parent


def _without_prose(source: str) -> str:
    """``source`` without its comments and docstrings, which change nothing that runs.

    Cut by their places in the text, which every CPython reports alike, so a
    key is the same whichever interpreter takes it.
    """
    lines = source.splitlines(keepends=True)
    starts = [0]
    for line in lines:
        starts.append(starts[-1] + len(line))
    cuts = []
    for token in tokenize.generate_tokens(io.StringIO(source).readline):
        if token.type == tokenize.COMMENT:
            (row, col), (end_row, end_col) = token.start, token.end
            cuts.append((starts[row - 1] + col, starts[end_row - 1] + end_col))
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            first = node.body[0] if node.body else None
            if (
                isinstance(first, ast.Expr)
                and isinstance(first.value, ast.Constant)
                and isinstance(first.value.value, str)
                and first.end_lineno is not None
                and first.end_col_offset is not None
            ):
                start = starts[first.lineno - 1] + first.col_offset
                cuts.append((start, starts[first.end_lineno - 1] + first.end_col_offset))
    kept, at = [], 0
    for start, end in sorted(cuts):
        kept.append(source[at:start])
        at = max(at, end)
    kept.append(source[at:])
    return "\n".join(line.rstrip() for line in "".join(kept).splitlines() if line.strip())


def _imported(tree: ast.AST) -> Set[str]:
    """The names of the modules that ``tree`` imports, wherever it does, but for
    imports made only for the type checker."""
    names: Set[str] = set()
    for node in ast.iter_child_nodes(tree):
        if isinstance(node, ast.If) and getattr(node.test, "id", None) == "TYPE_CHECKING":
            names |= set().union(*(_imported(child) for child in node.orelse))
            continue
        if isinstance(node, ast.Import):
            names.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.add(node.module)
        names |= _imported(node)
    return names


def modules(builder: str) -> List[Path]:
    """The file ``builder`` (a module of tools/) and every module of tools/ it imports,
    directly or through another, sorted."""
    found: Set[Path] = set()
    waiting = [Path(builder).resolve()]
    while waiting:
        path = waiting.pop()
        if path in found:
            continue
        found.add(path)
        for name in _imported(ast.parse(path.read_text(encoding="utf-8"))):
            module = path.parent / f"{name}.py"
            if module.is_file():
                waiting.append(module)
    return sorted(found)


@lru_cache(maxsize=None)
def code(builder: str) -> str:
    """A digest of the code of ``builder`` (a module's file) and of the modules it imports.

    A builder takes it when it is loaded: the code that builds is the code the
    key names, even if a file changes meanwhile.
    """
    digest = hashlib.sha256()
    for path in modules(builder):
        digest.update(path.name.encode() + b"\0")
        digest.update(_without_prose(path.read_text(encoding="utf-8")).encode() + b"\0")
    return digest.hexdigest()


def _plain(value: object) -> object:
    """``value`` as JSON can hold it: a dataclass as its type's name and its fields."""
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        fields = {f.name: getattr(value, f.name) for f in dataclasses.fields(value)}
        return {"type": type(value).__name__, **fields}
    if isinstance(value, Path):
        return str(value)
    if isinstance(value, (set, frozenset)):
        return sorted(value)
    raise TypeError(f"{value!r} is not data a key can be taken of")


def key(recipe: object, code: str, files: Iterable[Path] = (), root: Optional[Path] = None) -> str:
    """The key of an entry: a short digest of ``recipe`` (data), of ``code`` (what
    ``code()`` gave for its builder) and of ``files`` (names relative to ``root``,
    and contents)."""
    digest = hashlib.sha256(json.dumps(recipe, sort_keys=True, default=_plain).encode())
    digest.update(code.encode())
    for path in files:
        name = path.relative_to(root) if root else path
        digest.update(str(name).encode() + b"\0")
        digest.update(hashlib.sha256(path.read_bytes()).digest())
    return digest.hexdigest()[:16]


@dataclass(frozen=True)
class Entry:
    """An entry as the guide lists it: where it is, what it holds, which builder makes it."""

    path: Path
    holds: str
    builder: str  # the builder's file in tools/


def entry(kind: str, identifier: str, key: str) -> Path:
    """Where an entry of ``kind`` for ``identifier`` is kept: ``KIND-IDENTIFIER-KEY``."""
    return cache_dir().absolute() / f"{named(kind, identifier)}-{key}"


def manifest(entry: Path) -> Optional[dict]:
    try:
        return json.loads((entry / MANIFEST).read_text())
    except (OSError, ValueError):
        return None


def _fresh(entry: Path, max_age_days: Optional[float]) -> bool:
    if max_age_days is None:
        return True
    try:
        age = time.time() - (entry / MANIFEST).stat().st_mtime
    except OSError:
        return False
    return age < max_age_days * 86400


def prepare(
    entry: Path,
    build: Callable[[Path], dict],
    max_age_days: Optional[float] = None,
    log: Callable[[str], None] = lambda message: None,
) -> dict:
    """The manifest of ``entry``, building it first where there is none.

    The manifest returned also says where the entry is, as "path".

    ``build(partial)`` makes the entry's tree in ``partial`` (which is
    ``entry`` with ".partial" added to its name, empty when it starts) and
    returns the manifest. A tree whose programs record where they live
    builds for ``entry`` itself and installs into ``partial``: the rename
    puts it in its place. An entry older than ``max_age_days`` is built
    anew; if that fails, the old one serves once more.
    """
    found = manifest(entry)
    if found is not None and _fresh(entry, max_age_days):
        return {**found, "path": str(entry)}
    entry.parent.mkdir(parents=True, exist_ok=True)
    with open(entry.parent / f".{entry.name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        # Whoever waited finds the entry the other builder finished.
        found = manifest(entry)
        if found is not None and _fresh(entry, max_age_days):
            return {**found, "path": str(entry)}
        partial = entry.with_name(entry.name + ".partial")
        shutil.rmtree(partial, ignore_errors=True)
        partial.mkdir()
        started = time.monotonic()
        try:
            record = build(partial)
        except Exception as error:
            if found is None:
                raise
            log(f"keeping {entry.name} of {found.get('built')}: building anew failed: {error}")
            shutil.rmtree(partial, ignore_errors=True)
            return {**found, "path": str(entry)}
        record = {**record, "seconds": round(time.monotonic() - started), "built": time.ctime()}
        (partial / MANIFEST).write_text(json.dumps(record, indent=2) + "\n")
        stale = entry.with_name(entry.name + ".stale")
        shutil.rmtree(stale, ignore_errors=True)
        if entry.exists():
            entry.rename(stale)
        partial.rename(entry)
        shutil.rmtree(stale, ignore_errors=True)
        log(f"{entry} built in {record['seconds']} s")
        return {**record, "path": str(entry)}
