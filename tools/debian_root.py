"""A Debian unstable root with today's CPython releases and PyPy, for the test sessions.

The machine's own interpreters stop at whatever its distribution ships; the
releases new users install (3.14 and later, and their debug builds), the
newest glibc and the newest GCC and clang come from Debian unstable. This
module builds such a root with debootstrap and apt, caches it outside the
clone, and runs commands inside it with chroot. No container runtime is
involved, but it needs root.

Each command runs in a private mount namespace (``unshare --mount``): /proc,
/dev, a fresh /tmp and the clone are mounted there and vanish with the
command, so nothing is left mounted and sessions can run side by side.

    python tools/debian_root.py prepare     build the root unless it is cached
    python tools/debian_root.py run DIR -- CMD...   run CMD inside the root DIR

Nothing is built until a session asks for the root.
"""

from __future__ import annotations

import os
import platform
import re
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

import cache
import host_packages
from common import MIRROR, Log

SUITE = "sid"
# The CPython releases the root holds, each with its debug build (each a row
# of tools/platform_table.py): the ones after those the host provides.
CPYTHONS = ("3.14", "3.15")
# The packages of one CPython: itself, its debug build, venv (ensurepip)
# and the headers that building the sdist needs.
INTERPRETER_PACKAGES = ("", "-dbg", "-venv", "-dev")
# What the suite needs beside the interpreters: a C compiler for the test
# helpers, binutils for the artifact checks, valgrind for memcheck, and
# both compilers and cmake for building the sdist from source.
TOOLS = ["gcc", "g++", "clang", "libc6-dev", "binutils", "make", "cmake", "valgrind"]
# The other interpreter users build the sdist on: PyPy, with its headers
# and venv (ensurepip), and the Python release it implements.
PYPY_PACKAGES = ["pypy3", "pypy3-dev", "pypy3-venv"]
PYPY = "/usr/bin/pypy3"
PYPY_RELEASE = "3.11"
# The unstable suite's Release file is often past its Valid-Until date on
# mirrors; its signature is still checked.
APT_OPTIONS = ["-o", "Acquire::Check-Valid-Until=false", "-o", "APT::Install-Recommends=false"]
# Unstable changes daily; a week-old root no longer has today's releases.
MAX_AGE_DAYS = 7
CA_BUNDLE_IN_ROOT = "/etc/velmora-host-ca.pem"


class RootError(RuntimeError):
    pass


@dataclass(frozen=True)
class Root:
    """A prepared root: where it is, its CPython releases ("3.X"), its tools' versions."""

    path: Path
    interpreters: Tuple[str, ...]
    tools: Dict[str, str]

    def summary(self) -> str:
        tools = ", ".join(describe(self.tools).values())
        return f"{self.path}: CPython {', '.join(self.interpreters)}; {tools}"


ROOT = "debootstrap, mount and chroot"


def needs() -> host_packages.Needs:
    return host_packages.needs("debootstrap", root=ROOT)


def unavailable() -> Optional[str]:
    """Why the root cannot be had here, or None when it can."""
    return cache.needs_root("the Debian root", ROOT)


_log = Log("debian-root")
CODE = cache.code(__file__)
_run = _log.run


def command_in_root(root: Path, command: Sequence[str]) -> List[str]:
    """The host command line that runs ``command`` inside the root."""
    return [
        "unshare",
        "--mount",
        "--propagation",
        "private",
        sys.executable,
        os.path.abspath(__file__),
        "enter",
        str(root),
        "--",
        *command,
    ]


def _in_root(root: Path, command: Sequence[str], **kwargs) -> subprocess.CompletedProcess:
    return _run(command_in_root(root, command), **kwargs)


def _missing(root: Path, packages: Sequence[str]) -> List[str]:
    """Those of ``packages`` that the root's apt does not offer."""
    names = _in_root(root, ["apt-cache", "pkgnames"], capture_output=True, text=True)
    available = set(names.stdout.split())
    return [package for package in packages if package not in available]


def _tool_versions(root: Path) -> Dict[str, str]:
    versions = {}
    for name, command in {
        "glibc": ["ldd", "--version"],
        "gcc": ["gcc", "--version"],
        "clang": ["clang", "--version"],
        "pypy": [
            PYPY,
            "-c",
            "import platform, sys; print('PyPy %d.%d.%d (Python %s)' % ("
            "sys.pypy_version_info[:3] + (platform.python_version(),)))",
        ],
    }.items():
        done = _in_root(root, command, capture_output=True, text=True)
        versions[name] = done.stdout.splitlines()[0].strip()
    return versions


def _build(target: Path) -> dict:
    started = time.monotonic()
    _run(
        ["debootstrap", "--variant=minbase", SUITE, str(target), MIRROR], stdout=subprocess.DEVNULL
    )
    _log(f"debootstrap took {time.monotonic() - started:.0f} s")
    apt = ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-q", *APT_OPTIONS]
    _in_root(target, [*apt, "update"], stdout=subprocess.DEVNULL)
    packages = [
        f"python{version}{suffix}" for version in CPYTHONS for suffix in INTERPRETER_PACKAGES
    ]
    missing = _missing(target, packages)
    if missing:
        raise RootError(
            f"Debian {SUITE} no longer offers {', '.join(missing)}: "
            "the table's rows of this root name releases it does not have"
        )
    _in_root(
        target,
        [*apt, "install", "-y", *packages, *TOOLS, *PYPY_PACKAGES],
        stdout=subprocess.DEVNULL,
    )
    _in_root(target, ["apt-get", "clean"])
    tools = _tool_versions(target)
    if f"(Python {PYPY_RELEASE}." not in tools["pypy"]:
        raise RootError(f"Debian {SUITE}'s PyPy is {tools['pypy']}, not Python {PYPY_RELEASE}'s")
    return {"interpreters": list(CPYTHONS), "tools": tools}


def root_path() -> Path:
    recipe = [SUITE, MIRROR, CPYTHONS, PYPY_RELEASE, TOOLS, PYPY_PACKAGES, APT_OPTIONS]
    recipe.append(INTERPRETER_PACKAGES)
    return cache.entry("root", f"{SUITE}-{platform.machine()}", cache.key(recipe, CODE))


def listed() -> cache.Entry:
    releases = ", ".join(CPYTHONS)
    holds = (
        f"a Debian {SUITE} root: CPython {releases} and their debug builds, PyPy "
        f"(Python {PYPY_RELEASE}), {', '.join(TOOLS[:3])} and the other tools the suite "
        f"needs; built anew when {MAX_AGE_DAYS} days old"
    )
    return cache.Entry(root_path(), holds, Path(__file__).name)


def prepare() -> Root:
    """The cached root, building it first if there is none.

    A root older than MAX_AGE_DAYS is built anew, since unstable moves on;
    if that fails (unstable is sometimes uninstallable for a day), the old
    root serves once more.
    """
    found = cache.prepare(root_path(), _build, max_age_days=MAX_AGE_DAYS, log=_log)
    return Root(Path(found["path"]), tuple(found["interpreters"]), dict(found["tools"]))


# --- running inside ---------------------------------------------------------------


def describe(tools: Dict[str, str]) -> Dict[str, str]:
    """Short names for the manifest's version lines: "glibc 2.43", "GCC 16.2.0"."""
    short = {}
    for name, line in tools.items():
        versions = re.findall(r"\b\d+\.\d+(?:\.\d+)?\b", line)
        label = {"glibc": "glibc", "gcc": "GCC", "clang": "clang", "pypy": "PyPy"}.get(name, name)
        short[name] = f"{label} {versions[-1 if name == 'glibc' else 0]}" if versions else line
    return short


def _host_ca_bundle() -> Optional[str]:
    """The certificate bundle the host's pip trusts (it may hold a local CA)."""
    candidates = [
        os.environ.get("PIP_CERT"),
        os.environ.get("SSL_CERT_FILE"),
        os.environ.get("REQUESTS_CA_BUNDLE"),
        "/etc/ssl/certs/ca-certificates.crt",
    ]
    for candidate in candidates:
        if candidate and os.path.isfile(candidate):
            return candidate
    try:
        from pip._vendor import certifi  # type: ignore[import-not-found]

        return certifi.where()
    except ImportError:
        return None


def _copy_into(source: str, target: Path) -> None:
    """``source`` at ``target``, replaced whole: commands of other sessions in the same
    root read it meanwhile (a resolver, pip's certificates)."""
    with open(source, "rb") as file:
        content = file.read()
    try:
        if target.read_bytes() == content:
            return
    except OSError:
        pass
    temporary = target.with_name(f".{target.name}.{os.getpid()}")
    temporary.write_bytes(content)
    os.replace(temporary, target)


def _mount(*arguments: str) -> None:
    subprocess.run(["mount", *arguments], check=True)


def _enter(root: Path, command: List[str]) -> int:
    """Runs in a fresh mount namespace: mount, chroot, exec the command."""
    work = Path.cwd()
    _copy_into("/etc/resolv.conf", root / "etc" / "resolv.conf")
    bundle = _host_ca_bundle()
    if bundle:
        _copy_into(bundle, root / CA_BUNDLE_IN_ROOT.lstrip("/"))
    _mount("-t", "proc", "proc", str(root / "proc"))
    _mount("--rbind", "/dev", str(root / "dev"))
    _mount("-t", "tmpfs", "tmpfs", str(root / "tmp"))
    # The clone appears at the same path inside, so that paths in nox's
    # virtual environments and in test output mean the same on both sides.
    if work != Path("/"):
        inside = root / str(work).lstrip("/")
        inside.mkdir(parents=True, exist_ok=True)
        _mount("--rbind", str(work), str(inside))
    env = {
        "PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
        "HOME": "/root",
        "LANG": "C.UTF-8",
        "PIP_DISABLE_PIP_VERSION_CHECK": "1",
        "PYTHONDONTWRITEBYTECODE": "1",
    }
    if bundle:
        env["PIP_CERT"] = CA_BUNDLE_IN_ROOT
    # The caller's own settings for the command (VELMORA_*, CC, CXX, ...).
    for name in os.environ.get("VELMORA_ROOT_PASS_ENV", "").split():
        if name in os.environ:
            env[name] = os.environ[name]
    os.chroot(root)
    os.chdir(work)
    os.execvpe(command[0], command, env)


def main(argv: List[str]) -> int:
    if argv[:1] == ["prepare"]:
        reason = unavailable()
        if reason:
            _log(f"not used: {reason}")
            return 0
        host_packages.ensure(needs())
        _log(prepare().summary())
        return 0
    if argv[:1] in (["run"], ["enter"]) and len(argv) >= 4 and argv[2] == "--":
        root = Path(argv[1])
        if argv[0] == "run":
            command = command_in_root(root, argv[3:])
            os.execvp(command[0], command)
        # Only ever reached through unshare, in a namespace of its own.
        return _enter(root, argv[3:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
