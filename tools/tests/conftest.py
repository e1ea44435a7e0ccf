"""The tests of the tools in tools/, which they import as the noxfile does.

They read the clone and build nothing; the `tools` session runs them.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
