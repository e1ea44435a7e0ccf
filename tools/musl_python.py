"""A CPython linked against musl, for testing the musllinux wheel on this machine.

Neither PyPI nor Debian has one, so it is built here from Debian's source
packages with Debian's musl-tools, and cached beside the Debian roots:

* zlib, libffi and OpenSSL first, as static libraries, so that venv, pip,
  ctypes and ssl work; then CPython itself, linked against them;
* the sources are the upstream tarballs of Debian's source packages, found
  and fetched with apt through a private list of deb-src entries (the host's
  own apt configuration is left alone), so the versions are whatever apt
  offers on the day of the build, and are recorded in the manifest;
* the result runs on this machine with Debian's musl (/lib/ld-musl-*.so.1).

It is rebuilt only when its recipe (RECIPE and the code below) changes.

    python tools/musl_python.py prepare     build it unless it is cached
"""

from __future__ import annotations

import fcntl
import hashlib
import inspect
import json
import os
import platform
import shutil
import subprocess
import sys
import tarfile
import time
from pathlib import Path
from typing import Dict, List, Optional, Sequence

import debian_root

# Which source package comes from which Debian suite. CPython 3.13 is the
# first whose extension modules are built by its own makefile: 3.11's
# setup.py called the host compiler with musl's headers. Debian 12's libffi
# is the newest whose tarball has a configure script.
PYTHON_PACKAGE = "python3.13"
RECIPE = {
    "mirror": "http://deb.debian.org/debian",
    "keyring": "/usr/share/keyrings/debian-archive-keyring.gpg",
    "sources": {
        "zlib": "bookworm",
        "libffi": "bookworm",
        "openssl": "bookworm",
        PYTHON_PACKAGE: "trixie",
    },
    "cflags": "-O2 -fPIC",
    # Debian's: ssl finds the host's certificate authorities where Debian's
    # OpenSSL does.
    "openssl_dir": "/usr/lib/ssl",
}
# What the build needs from the host, by the package that brings it.
HOST_PROGRAMS = {"musl-gcc": "musl-tools", "make": "make"}
MANIFEST = "velmora-musl-python.json"


class MuslPythonError(RuntimeError):
    pass


def needs_root_reason() -> Optional[str]:
    """Why the musl CPython cannot be had here, or None when it can."""
    return debian_root.needs_root_reason(
        "the musl CPython", "musl-tools from apt, a build in the shared cache"
    )


def _log(message: str) -> None:
    print(f"musl-python: {message}", file=sys.stderr, flush=True)


def _run(command: Sequence[str], log=None, **kwargs) -> subprocess.CompletedProcess:
    _log("$ " + " ".join(map(str, command)))
    return subprocess.run(
        list(map(str, command)),
        check=True,
        stdin=subprocess.DEVNULL,
        stdout=log,
        stderr=subprocess.STDOUT if log else None,
        **kwargs,
    )


def triplet() -> str:
    return f"{platform.machine()}-linux-musl"


def _key() -> str:
    recipe = json.dumps(RECIPE, sort_keys=True) + "".join(
        inspect.getsource(f)
        for f in (_apt, _fetch, _compiler, _build_libraries, _build_python, _check, _build)
    )
    return hashlib.sha256(recipe.encode()).hexdigest()[:16]


def prefix() -> Path:
    """Where the interpreter of this recipe is installed."""
    return debian_root.cache_dir() / f"musl-python-{platform.machine()}-{KEY}"


def interpreter(where: Optional[Path] = None) -> Path:
    return (where or prefix()) / "bin" / "python3"


def manifest(where: Optional[Path] = None) -> Optional[dict]:
    try:
        return json.loads(((where or prefix()) / MANIFEST).read_text())
    except (OSError, ValueError):
        return None


# --- the sources -------------------------------------------------------------------


def _apt(state: Path) -> List[str]:
    """apt-get with a private list of deb-src entries, under ``state``."""
    sources = state / "sources.list"
    if not sources.exists():
        state.mkdir(parents=True, exist_ok=True)
        (state / "lists" / "partial").mkdir(parents=True, exist_ok=True)
        (state / "archives" / "partial").mkdir(parents=True, exist_ok=True)
        lines = [
            f"deb-src [signed-by={RECIPE['keyring']}] {RECIPE['mirror']} {suite} main"
            for suite in sorted(set(RECIPE["sources"].values()))
        ]
        sources.write_text("\n".join(lines) + "\n")
    return [
        "apt-get",
        "-q",
        "-o",
        f"Dir::Etc::SourceList={sources}",
        "-o",
        "Dir::Etc::SourceParts=/dev/null",
        "-o",
        f"Dir::State={state}",
        "-o",
        f"Dir::State::Lists={state / 'lists'}",
        "-o",
        f"Dir::Cache={state}",
        "-o",
        f"Dir::Cache::Archives={state / 'archives'}",
        "-o",
        "Debug::NoLocking=1",
    ]


def _fetch(apt: List[str], package: str, suite: str, into: Path) -> Dict[str, str]:
    """Download the source package; unpack its upstream tarball into ``into``."""
    into.mkdir(parents=True)
    _run(
        [*apt, "source", "--download-only", f"{package}/{suite}"], cwd=into, log=subprocess.DEVNULL
    )
    [dsc] = into.glob("*.dsc")
    version = next(
        line.split(":", 1)[1].strip()
        for line in dsc.read_text().splitlines()
        if line.startswith("Version:")
    )
    [orig] = [p for p in into.glob("*.orig.tar.*") if not p.name.endswith(".asc")]
    with tarfile.open(orig) as archive:
        top = {name.split("/", 1)[0] for name in archive.getnames()}
        if len(top) != 1:
            raise MuslPythonError(f"{orig.name} does not unpack into one directory")
        archive.extractall(into)
    return {"version": version, "source": str(into / top.pop())}


# --- building -------------------------------------------------------------------


def _compiler(tools: Path) -> Path:
    """musl-gcc, as CPython's configure and libffi need it.

    configure compares the triplet that `--print-multiarch` prints with the
    one the C library's headers imply, and musl-gcc, a specs file over the
    host's GCC, prints the glibc one. libffi (and several CPython modules)
    include the kernel's headers, which musl-gcc's include path leaves out;
    they go after musl's own.
    """
    kernel = tools / "kernel-headers"
    kernel.mkdir(parents=True)
    multiarch = subprocess.run(
        ["gcc", "--print-multiarch"], capture_output=True, text=True, check=True
    ).stdout.strip()
    for name, where in (
        ("linux", "/usr/include/linux"),
        ("asm", f"/usr/include/{multiarch}/asm"),
        ("asm-generic", "/usr/include/asm-generic"),
    ):
        (kernel / name).symlink_to(where)
    wrapper = tools / "bin" / f"{triplet()}-gcc"
    wrapper.parent.mkdir(parents=True)
    wrapper.write_text(
        "#!/bin/sh\n"
        f'[ "$1" = --print-multiarch ] && {{ echo {triplet()}; exit 0; }}\n'
        f'exec musl-gcc "$@" -idirafter {kernel}\n'
    )
    wrapper.chmod(0o755)
    return wrapper


def _build_libraries(sources: Dict[str, dict], cc: Path, deps: Path, jobs: str, log) -> None:
    env = {**os.environ, "CC": str(cc), "CFLAGS": RECIPE["cflags"]}
    zlib = sources["zlib"]["source"]
    _run(["./configure", "--static", f"--prefix={deps}"], cwd=zlib, env=env, log=log)
    _run(["make", f"-j{jobs}", "install"], cwd=zlib, env=env, log=log)
    libffi = sources["libffi"]["source"]
    _run(
        [
            "./configure",
            f"--prefix={deps}",
            "--libdir",
            f"{deps}/lib",
            "--disable-shared",
            "--enable-static",
            "--with-pic",
            "--disable-docs",
        ],
        cwd=libffi,
        env=env,
        log=log,
    )
    _run(["make", f"-j{jobs}", "install"], cwd=libffi, env=env, log=log)
    openssl = sources["openssl"]["source"]
    _run(
        [
            "./Configure",
            f"linux-{platform.machine()}",
            "no-shared",
            "no-tests",
            "-fPIC",
            f"--prefix={deps}",
            "--libdir=lib",
            f"--openssldir={RECIPE['openssl_dir']}",
        ],
        cwd=openssl,
        env=env,
        log=log,
    )
    _run(["make", f"-j{jobs}"], cwd=openssl, env=env, log=log)
    _run(["make", "install_sw"], cwd=openssl, env=env, log=log)


def _build_python(source: str, cc: Path, deps: Path, target: Path, jobs: str, log) -> None:
    env = {
        **os.environ,
        "CC": str(cc),
        "CPPFLAGS": f"-I{deps}/include",
        "LDFLAGS": f"-L{deps}/lib",
        "PKG_CONFIG_PATH": f"{deps}/lib/pkgconfig",
        "PKG_CONFIG_LIBDIR": f"{deps}/lib/pkgconfig",
    }
    _run(
        [
            "./configure",
            f"--prefix={target}",
            f"--with-openssl={deps}",
            "--with-ensurepip=install",
            "--without-doc-strings",
            "--disable-test-modules",
        ],
        cwd=source,
        env=env,
        log=log,
    )
    _run(["make", f"-j{jobs}"], cwd=source, env=env, log=log)
    _run(["make", "install"], cwd=source, env=env, log=log)


def _check(python: Path) -> str:
    """The interpreter runs, is linked against musl, and has what the suite needs."""
    probe = (
        "import ctypes, ssl, sys, venv, zlib, ensurepip, sysconfig\n"
        "print(sys.version.split()[0], ssl.OPENSSL_VERSION, sep='; ')\n"
    )
    done = subprocess.run([str(python), "-c", probe], capture_output=True, text=True)
    if done.returncode != 0:
        raise MuslPythonError(f"{python} lacks what the tests need:\n{done.stderr}")
    interp = subprocess.run(
        ["readelf", "--program-headers", str(python)], capture_output=True, text=True, check=True
    ).stdout
    if "ld-musl-" not in interp:
        raise MuslPythonError(f"{python} is not linked against musl")
    return done.stdout.strip()


def _build(target: Path) -> dict:
    missing = [
        f"{program} ({package})"
        for program, package in HOST_PROGRAMS.items()
        if shutil.which(program) is None
    ]
    if missing:
        raise MuslPythonError(f"missing {', '.join(missing)}: `make test` installs them")
    started = time.monotonic()
    jobs = str(len(os.sched_getaffinity(0)))
    work = target / "build"
    apt = _apt(work / "apt")
    _run([*apt, "update"], log=subprocess.DEVNULL)
    sources = {
        package: _fetch(apt, package, suite, work / "src" / package)
        for package, suite in RECIPE["sources"].items()
    }
    fetched = time.monotonic()
    # Kept with the interpreter: sysconfig names it as the compiler for
    # extension modules.
    cc = _compiler(target / "musl-gcc")
    deps = work / "deps"
    log_path = target / "build.log"
    with open(log_path, "w") as log:
        try:
            _build_libraries(sources, cc, deps, jobs, log)
            _build_python(sources[PYTHON_PACKAGE]["source"], cc, deps, target, jobs, log)
        except subprocess.CalledProcessError as error:
            raise MuslPythonError(f"{error}; the build's output is in {log_path}") from None
    described = _check(interpreter(target))
    shutil.rmtree(work)
    record = {
        "python": str(interpreter(target)),
        "describes": described,
        "packages": {package: found["version"] for package, found in sources.items()},
        "musl": subprocess.run(
            ["dpkg-query", "-W", "-f", "${Version}", "musl-dev"], capture_output=True, text=True
        ).stdout.strip(),
        "jobs": int(jobs),
        "seconds": {"fetch": round(fetched - started), "build": round(time.monotonic() - fetched)},
        "built": time.ctime(),
    }
    (target / MANIFEST).write_text(json.dumps(record, indent=2) + "\n")
    _log(f"built in {time.monotonic() - started:.0f} s: {record}")
    return record


def prepare() -> dict:
    """The cached interpreter's manifest, building it first if there is none."""
    target = prefix()
    found = manifest(target)
    if found is not None:
        return found
    target.parent.mkdir(parents=True, exist_ok=True)
    # One builder at a time; whoever waited finds the finished interpreter.
    with open(target.parent / f".{target.name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        found = manifest(target)
        if found is not None:
            return found
        # Built in place (CPython records its prefix), and the manifest is
        # written last: a prefix without one is an interrupted build.
        shutil.rmtree(target, ignore_errors=True)
        target.mkdir()
        return _build(target)


# Taken when the recipe is loaded: the code that builds is the code the key
# names, even if the file changes meanwhile.
KEY = _key()


def main(argv: List[str]) -> int:
    if argv[:1] == ["prepare"]:
        reason = needs_root_reason()
        if reason:
            _log(f"not used: {reason}")
            return 0
        found = prepare()
        _log(f"{found['python']}: {found['describes']}; musl {found['musl']}")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
