"""Running the suite against a build with AddressSanitizer and UBSan.

The `sanitizers` session (see noxfile.py) builds the module with
``-fsanitize=address,undefined`` and runs the suite in an interpreter that
is not instrumented itself, so the sanitizer runtime has to be preloaded
into every interpreter the suite starts.  The session says where it is:

``VELMORA_TEST_SANITIZER_RUNTIME``  the runtime's shared library, which the
                                    session also preloads into pytest itself

Without it the suite tests an ordinary build and nothing here changes
anything.

The `tsan` session instead runs the thread cases in a free-threaded CPython
built with ThreadSanitizer, against the module built with it too, and says
so with ``VELMORA_TEST_THREAD_SANITIZER=1``: every step there is many times
slower, so a case that races a timer against a launch cannot run.

The runtime must come first in the preload list: it replaces malloc and
the other calls it watches, and refuses to start behind another library
that defines them.
"""

from __future__ import annotations

import os
from typing import Union

import pytest

RUNTIME = os.environ.get("VELMORA_TEST_SANITIZER_RUNTIME", "")
SANITIZED = bool(RUNTIME)
THREAD_SANITIZED = os.environ.get("VELMORA_TEST_THREAD_SANITIZER") == "1"


def preload(*libraries: Union[str, os.PathLike]) -> str:
    """An LD_PRELOAD value for ``libraries``, behind the runtime when there is one."""
    return " ".join([RUNTIME, *map(str, libraries)] if SANITIZED else map(str, libraries))


def not_sanitized(reason: str):
    """Skips a case that cannot run against the sanitized build, saying why."""
    return pytest.mark.skipif(SANITIZED, reason=f"under the sanitizers: {reason}")
