"""What the builders and the sessions share: facts said once, and the helpers to run things.

* the one grammar of identifiers, and the names made from them;
* the project's ABI floor, read from pyproject.toml (``wheel.py-api``);
* Debian's mirror and its names of the machines;
* qemu-user's program and package for a machine;
* the pip options that choose wheels for another interpreter's platform;
* the kernel's headers, linked for a compiler that leaves the host's out;
* ``Log``: a builder's messages and the commands it runs, on standard error.

Nothing here builds or runs anything when imported.
"""

from __future__ import annotations

import subprocess
import sys
from functools import lru_cache
from pathlib import Path
from typing import IO, List, Optional, Sequence, Tuple

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

REPO = Path(__file__).resolve().parents[1]
PYPROJECT = REPO / "pyproject.toml"

MIRROR = "http://deb.debian.org/debian"
# Debian's names of the machines, for its packages and roots of each.
DEBIAN_ARCHITECTURES = {"x86_64": "amd64", "aarch64": "arm64"}
QEMU_PACKAGE = "qemu-user-static"
# The wheels' C library floors: what `manylinux_2_17` and `musllinux_1_2` promise.
WHEEL_FLOORS = {"manylinux": (2, 17), "musllinux": (1, 2)}


@lru_cache(maxsize=None)
def pyproject() -> dict:
    with open(PYPROJECT, "rb") as file:
        return tomllib.load(file)


@lru_cache(maxsize=None)
def abi_floor() -> Tuple[int, int]:
    """The oldest CPython the stable-ABI wheel loads into, as (3, minor)."""
    api = pyproject()["tool"]["scikit-build"]["wheel"]["py-api"]
    if not (api.startswith("cp3") and api[3:].isdigit()):
        raise ValueError(f"pyproject.toml's wheel.py-api is {api!r}, not cp3N")
    return 3, int(api[3:])


def python_tag(version: Tuple[int, int]) -> str:
    return f"cp{version[0]}{version[1]}"


# How the wheel builder's identifiers name an implementation.
IMPLEMENTATIONS = {"cpython": "cp", "pypy": "pp"}


def interpreter_tag(release: str, abiflags: str = "", implementation: str = "cpython") -> str:
    """An interpreter as identifiers name it: "3.13" and "t" are ``cp313t``."""
    return IMPLEMENTATIONS[implementation] + release.replace(".", "") + abiflags


def identifier(
    interpreter: str,
    c_library: str,
    machine: str,
    c_library_version: Optional[str] = None,
    variant: str = "",
) -> str:
    """A platform's one name, in the wheel builder's manner: the interpreter, the C
    library (with its version where platforms differ by it), the machine, and a
    variant's word last, as in ``cp313t-glibc2.17-x86_64`` or ``cp314-glibc-x86_64-debug``."""
    words = [interpreter, c_library + (c_library_version or ""), machine, variant]
    return "-".join(word for word in words if word)


def named(kind: str, identifier: str) -> str:
    """What something of a platform is called, ``KIND-IDENTIFIER``: its sessions
    (``tests-cp312-glibc-x86_64``), its cache entries and its directories."""
    return f"{kind}-{identifier}"


def emulator(machine: str) -> str:
    """qemu-user's program that runs programs of ``machine``."""
    return f"qemu-{machine}-static"


def platform_tags(machine: str, c_library: str, version: str) -> List[str]:
    """The wheel platform tags an interpreter of that C library takes, best first.

    Every policy the C library meets, down to the floor of its family, named
    one by one: not every pip counts the older ones in.
    """
    major, minor = (int(part) for part in version.split(".")[:2])
    if c_library == "glibc":
        floor = WHEEL_FLOORS["manylinux"][1]
        tags = [f"manylinux_{major}_{m}_{machine}" for m in range(minor, floor - 1, -1)]
        return tags + [f"manylinux2014_{machine}"]
    return [f"musllinux_{major}_{m}_{machine}" for m in range(minor, -1, -1)]


def pip_platform_options(
    machine: str, c_library: str, c_library_version: str, version: str, abi: str
) -> List[str]:
    """Options for the host's pip that choose wheels for another interpreter.

    ``version`` is that interpreter's "3.X", ``abi`` its ABI tag ("cp313",
    "cp313t"). Only wheels: nothing is built for it here.
    """
    return [
        "--only-binary=:all:",
        *(
            option
            for tag in platform_tags(machine, c_library, c_library_version)
            for option in ("--platform", tag)
        ),
        "--python-version",
        version,
        "--implementation",
        "cp",
        "--abi",
        abi,
    ]


def link_kernel_headers(where: Path) -> Path:
    """``where`` with links to the host's kernel headers (linux, asm, asm-generic).

    For a compiler whose include path leaves the host's C library out, and
    with it the kernel's headers beside it.
    """
    where.mkdir(parents=True)
    multiarch = subprocess.run(
        ["gcc", "--print-multiarch"], capture_output=True, text=True, check=True
    ).stdout.strip()
    for name, target in (
        ("linux", "/usr/include/linux"),
        ("asm", f"/usr/include/{multiarch}/asm"),
        ("asm-generic", "/usr/include/asm-generic"),
    ):
        (where / name).symlink_to(target)
    return where


class Log:
    """A builder's messages, each line prefixed with its name."""

    def __init__(self, name: str) -> None:
        self.name = name

    def __call__(self, message: str) -> None:
        print(f"{self.name}: {message}", file=sys.stderr, flush=True)

    def run(
        self, command: Sequence[object], output: Optional[IO[str]] = None, **kwargs
    ) -> subprocess.CompletedProcess:
        """Run ``command``, checked and with no input; its output to ``output`` if given."""
        self("$ " + " ".join(map(str, command)))
        if output is not None:
            kwargs.update(stdout=output, stderr=subprocess.STDOUT)
        return subprocess.run(
            list(map(str, command)), check=True, stdin=subprocess.DEVNULL, **kwargs
        )
