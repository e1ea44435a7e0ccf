"""The cache of prepared environments: Debian roots, interpreters, C libraries.

Everything the sessions build outside the clone lives in one directory,
``VELMORA_CACHE`` (default ``/var/cache/velmora``), one entry per recipe:

* an entry's name ends in a key taken from its recipe (the data it is made
  from and the source of the functions that make it), so a changed recipe
  makes a new entry and never takes an old one for its own;
* it is built as ``NAME.partial`` and renamed to ``NAME`` only when whole,
  under a lock, so that an interrupted build is never used and two sessions
  that need the same entry build it once;
* its manifest (``manifest.json``), written by the build, says what it holds.

Nothing here builds anything by itself: ``prepare`` builds an entry the
first time a session asks for it.
"""

from __future__ import annotations

import fcntl
import hashlib
import inspect
import json
import os
import shutil
import sys
import time
from pathlib import Path
from typing import Callable, Optional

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


def recipe_key(recipe: object, *functions: Callable) -> str:
    """A short digest of ``recipe`` (JSON data) and of the source of ``functions``."""
    text = json.dumps(recipe, sort_keys=True) + "".join(inspect.getsource(f) for f in functions)
    return hashlib.sha256(text.encode()).hexdigest()[:16]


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
