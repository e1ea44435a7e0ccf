"""What /proc says of this process's children, for the suite and for the fresh
interpreters it runs the property in (tests/stress/call_model.py).
"""

from __future__ import annotations

import os
from typing import Set


def child_pids() -> Set[int]:
    """Live or unreaped children of this process, from /proc."""
    pids: Set[int] = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/children") as listing:
                pids.update(int(pid) for pid in listing.read().split())
        except FileNotFoundError:  # the thread ended meanwhile
            pass
    return pids
