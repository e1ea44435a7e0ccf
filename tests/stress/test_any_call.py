"""Random calls, positional and keyword, against a model of the binding rules.

The property lives in call_model.py and runs in a fresh interpreter for each
creation path, so that the fork-and-exec path is driven through the
preloaded C library.  VELMORA_STRESS_EXAMPLES raises the number of calls
tried (the default keeps a run well under a minute).
"""

from __future__ import annotations

import os
from pathlib import Path


EXAMPLES = int(os.environ.get("VELMORA_STRESS_EXAMPLES", "250"))

PROPERTY = """
sys.path[:0] = [{here!r}, {tests!r}]
import call_model
emit(seen=call_model.run({examples}))
"""


def test_any_call_matches_the_model(run_python, path_env, probe):
    here = Path(__file__).resolve().parent
    code = PROPERTY.format(here=str(here), tests=str(here.parent), examples=EXAMPLES)
    run = run_python(code, env=path_env, cwd=probe.work)
    seen = run.json()["seen"]
    # Some calls of the sample must have started an agent, or the property
    # says nothing about what reaches the launcher.
    assert seen.get("started", 0) > 0, seen
