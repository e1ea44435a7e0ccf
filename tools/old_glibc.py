"""Old glibc releases, built from source, for running the suite on the C libraries it meets.

No package registry carries a glibc older than the host's, so each release is
built from a tarball of its tree (kept outside the clone, in ``shared/glibc``
beside it or above it, or where ``VELMORA_GLIBC_SOURCES`` says), checked
against the digest in RECIPE and against that directory's SHA256SUMS, and
cached through tools/cache.py. Only what a CPython and small C programs need
at run time is built: the shared libraries (libc, libm, libpthread, libdl,
librt, libutil, libcrypt, the nss modules), ld.so, the start files, the
headers, and glibc's small programs (leaving them out would save little). No
static libraries, locales, character sets, tests, translations, time zones or
documentation; optimised with -O1 (glibc refuses -O0), without debug
information.

Each entry ships ``bin/cc``, a C compiler that compiles and links against that
glibc and nothing of the host's C library: its own headers, then the kernel's
from the host; its start files; its libraries, with ld.so as the interpreter
and its lib/ as the run path; a libgcc_s.so.1 of its own (the host's needs a
newer glibc). Static linking is not offered (there is no libc.a), and neither
is C++ (the host's libstdc++ needs a newer glibc). Configure scripts take it
as CC; give them ``PKG_CONFIG_LIBDIR`` of their own too, or pkg-config reports
the host's libraries.

A program built against an older one of these runs on a newer one once
``relocate`` has pointed its interpreter and run path there.

    python tools/old_glibc.py prepare VERSION   build it unless cached; print its manifest
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
import platform
import re
import resource
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Sequence

import cache
import debian_archive
import host_packages
from common import DEBIAN_ARCHITECTURES, Log, identifier, link_kernel_headers

RECIPE = {
    # -O1: about a tenth less compiling than -O2; glibc refuses -O0.
    "cflags": "-O1 -g0",
    "configure": [
        "--disable-profile",
        "--disable-nscd",
        "--disable-build-nscd",
        "--disable-multi-arch",
        "--without-selinux",
        "--without-gd",
    ],
    # Directories that make only tests, data or programs nothing here runs.
    "skipped_subdirs": [
        "conform",
        "iconvdata",
        "localedata",
        "manual",
        "mathvec",
        "po",
        "support",
        "timezone",
    ],
    # Regular-expression edits of the tree, each of which must match: no static
    # objects (half of the compiling), so also no static sln and ldconfig.
    "edits": [
        ["Makeconfig", r"(?m)^object-suffixes \+= \.o\n", ""],
        [
            "elf/Makefile",
            r"(?m)^((?:others|others-static|install-rootsbin)\s*\+?=.*?)\s(?:sln|ldconfig)\b",
            r"\1",
        ],
        ["sysdeps/unix/inet/Subdirs", r"(?m)^(?:hesiod|nis)\n", ""],
    ],
    "releases": {
        "2.17": {
            "sha256": "0ad65207864b7d62653dca24238192fecdb3356dc979a3ca1b2eb37d838d112a",
            # It predates compilers that make position-independent executables
            # by default.
            "cc": "gcc -fno-pie -no-pie",
            "cflags": "",
            "configure": ["--enable-add-ons=nptl,ports"],
            "edits": [
                # Its configure knows no GCC from 10 on and no make from 4 on.
                ["configure", r"\| \[5-9\]\.\* \)", "| [5-9].* | [1-9][0-9].* )"],
                ["configure", r"3\.79\* \| 3\.\[89\]\*\)", "3.79* | 3.[89]* | [4-9].*)"],
            ],
        },
        "2.23": {
            "sha256": "ea3e587e28c2375f478e40db6fefd73551dc2be730fcb9ecaa3fdcdb2483219b",
            "cc": "gcc",
            "cflags": "",
            "configure": [
                "--enable-add-ons=",
                "--disable-werror",
                "--disable-mathvec",
                "--disable-timezone-tools",
            ],
            "edits": [
                # The libm tests' source is made from math/auto-libm-test-out,
                # which this tree lacks, before anything is compiled.
                ["math/Makefile", r"(?m)^before-compile \+= \$\(objpfx\)libm-test\.c\n", ""],
            ],
        },
        "2.27": {
            "sha256": "a246cebbd6ee38824826fe5dc431e3020fd78ec54ea3bc7af27acf6ad0f331b3",
            "cc": "gcc",
            # Without it: multiple definition of `__nss_aliases_database'.
            "cflags": "-fcommon",
            "configure": ["--disable-werror", "--disable-mathvec", "--disable-timezone-tools"],
            "edits": [],
        },
    },
}
RELEASES = tuple(RECIPE["releases"])
HOST_PACKAGES = [
    "gcc",
    "binutils",
    "libc6-dev",
    "linux-libc-dev",
    "make",
    "gawk",
    "bison",
    "xz-utils",
    # Debian 11's libgcc_s, fetched through apt.
    "debian-archive-keyring",
]
# What ``relocate`` runs.
RELOCATE_PACKAGE = "patchelf"
ROOT = "gawk and bison from apt, a build in the shared cache"
SOURCES_ENV = "VELMORA_GLIBC_SOURCES"
SOURCES_WANTED = (
    f"the folder {SOURCES_ENV} names (else ../shared/glibc/ above the clone) must hold "
    f"the release tarballs ({', '.join(f'glibc-{v}.tar.xz' for v in RELEASES)}) "
    "and a SHA256SUMS that lists them"
)


class OldGlibcError(RuntimeError):
    pass


@dataclass(frozen=True)
class Glibc:
    """A glibc release built here: its libraries, its loader, and a C compiler for it."""

    version: str
    lib: str
    loader: str
    cc: str


def needs() -> host_packages.Needs:
    return host_packages.needs(*HOST_PACKAGES, root=ROOT)


def unavailable(version: str) -> Optional[str]:
    """Why glibc ``version`` cannot be had here, or None when it can."""
    if version not in RECIPE["releases"]:
        return f"tools/old_glibc.py has no recipe for glibc {version}: {', '.join(RELEASES)}"
    reason = cache.needs_root("the old glibc releases", ROOT)
    if reason is None:
        try:
            where = sources()
        except OldGlibcError as error:
            return f"the old glibc releases have no sources here: {error}; {SOURCES_WANTED}"
        missing = [
            name
            for name in (f"glibc-{version}.tar.xz", "SHA256SUMS")
            if not (where / name).is_file()
        ]
        if missing:
            return f"{where} has no {' and no '.join(missing)}: {SOURCES_WANTED}"
    return reason


_log = Log("old-glibc")
CODE = cache.code(__file__)


def _run(command: Sequence[object], log=None, **kwargs) -> subprocess.CompletedProcess:
    return _log.run(command, output=log, **kwargs)


def _release(version: str) -> dict:
    try:
        return RECIPE["releases"][version]
    except KeyError:
        raise OldGlibcError(f"no recipe for glibc {version}: {', '.join(RELEASES)}") from None


def sources() -> Path:
    """The directory of the release tarballs and their SHA256SUMS."""
    if os.environ.get(SOURCES_ENV):
        return Path(os.environ[SOURCES_ENV])
    # A worktree sits deeper than the clone it was made from: look upwards.
    for parent in Path(__file__).resolve().parents:
        if (parent / "shared" / "glibc" / "SHA256SUMS").is_file():
            return parent / "shared" / "glibc"
    raise OldGlibcError(f"no shared/glibc/SHA256SUMS above {__file__}: set {SOURCES_ENV}")


def _tarball(version: str) -> Path:
    """The release's tarball, once its digest is the recipe's and SHA256SUMS's."""
    where = sources()
    tarball = where / f"glibc-{version}.tar.xz"
    wanted = _release(version)["sha256"]
    listed = {
        name.lstrip("*"): digest
        for digest, name in (
            line.split(None, 1) for line in (where / "SHA256SUMS").read_text().splitlines() if line
        )
    }
    digest = hashlib.sha256(tarball.read_bytes()).hexdigest()
    if not (digest == wanted == listed.get(tarball.name)):
        raise OldGlibcError(
            f"{tarball}: sha256 {digest}, SHA256SUMS {listed.get(tarball.name)}, recipe {wanted}"
        )
    return tarball


def entry(version: str) -> Path:
    """Where glibc ``version`` of this recipe is installed."""
    recipe = {key: value for key, value in RECIPE.items() if key != "releases"}
    recipe["release"] = {"version": version, **_release(version)}
    where = identifier("", "glibc", platform.machine(), version)
    return cache.entry("libc", where, cache.key(recipe, CODE))


def listed(version: str) -> cache.Entry:
    """The entry of glibc ``version``, as the guide lists it."""
    holds = f"glibc {version}, built from its source, with `bin/cc`, a C compiler for it"
    return cache.Entry(entry(version), holds, Path(__file__).name)


# --- building -------------------------------------------------------------------


def _patch(source: Path, version: str) -> None:
    for path, pattern, replacement in RECIPE["edits"] + _release(version)["edits"]:
        file = source / path
        text, count = re.subn(pattern, replacement, file.read_text())
        if count == 0:
            raise OldGlibcError(f"glibc {version}: {pattern!r} matches nothing in {path}")
        file.write_text(text)
    # The list of directories spans continued lines: drop words within it only.
    makeconfig = source / "Makeconfig"
    text = makeconfig.read_text()
    found = re.search(r"(?m)^all-subdirs = (?:.*\\\n)*.*\n", text)
    if found is None:
        raise OldGlibcError(f"glibc {version}: no all-subdirs in Makeconfig")
    subdirs = found.group(0)
    for name in RECIPE["skipped_subdirs"]:
        subdirs = re.sub(rf"(?<=\s){re.escape(name)}(?=\s)", "", subdirs)
    makeconfig.write_text(text[: found.start()] + subdirs + text[found.end() :])


def _compiler_parts(parts: Path) -> None:
    """What ``bin/cc`` takes from the host, in ``parts``.

    The kernel's headers (the glibc build takes them too), libgcc's archives,
    an empty sysroot, and specs that drop the driver's library directories:
    those hold the host's libc, libstdc++ and libgcc_s, all linked against a
    newer glibc.
    """
    link_kernel_headers(parts / "kernel-headers")
    libgcc = parts / "libgcc"
    libgcc.mkdir()
    (libgcc / "libgcc.a").symlink_to(_output(["gcc", "-print-libgcc-file-name"]))
    (libgcc / "libgcc_s.so").symlink_to("../../lib/libgcc_s.so.1")
    # The unwinder, with the lookup it wants from the host's glibc added.
    unwinder = libgcc / "libgcc_eh.a"
    shutil.copyfile(_output(["gcc", "-print-file-name=libgcc_eh.a"]), unwinder)
    (libgcc / "dl_find_object.c").write_text(DL_FIND_OBJECT)
    _run(["gcc", "-O2", "-fPIC", "-fvisibility=hidden", "-c", "dl_find_object.c"], cwd=libgcc)
    _run(["ar", "rs", unwinder, libgcc / "dl_find_object.o"])
    (parts / "sysroot").mkdir()
    # A name, an empty line for its value, and the empty line that ends it.
    (parts / "specs").write_text("*link_libgcc:\n\n\n")


def _compiler(root: Path, version: str) -> Path:
    """``bin/cc``: the host's GCC, with this glibc in place of the host's.

    It finds the tree from its own path, so that it serves in the partial
    tree (for the check) as in the entry. An empty sysroot takes the place
    of the linker's own directories, and the specs leave out the driver's.
    """
    gcc = shutil.which("gcc")
    [loader] = (root / "lib").glob("ld-linux*.so.[0-9]*")
    wrapper = root / "bin" / "cc"
    wrapper.parent.mkdir(exist_ok=True)
    wrapper.write_text(
        "#!/bin/sh\n"
        f"# C compiler for glibc {version} of this tree (made by tools/old_glibc.py).\n"
        'root=$(dirname "$(dirname "$(readlink -f -- "$0")")")\n'
        f'exec {gcc} -specs="$root/cc/specs" --sysroot="$root/cc/sysroot" \\\n'
        f"    -nostdinc -isystem {_output([gcc, '-print-file-name=include'])} \\\n"
        '    -isystem "$root/include" -idirafter "$root/cc/kernel-headers" \\\n'
        '    -B"$root/lib/" -L"$root/lib" -L"$root/cc/libgcc" \\\n'
        f'    -Wl,--dynamic-linker="$root/lib/{loader.name}" -Wl,-rpath="$root/lib" "$@"\n'
    )
    wrapper.chmod(0o755)
    return wrapper


# GCC 12's unwinder finds unwind tables through _dl_find_object when the
# glibc it was built against has one (2.35 on), and falls back to nothing.
# Older ones have only dl_iterate_phdr. The struct is the host's, as the
# unwinder's is, so this file is compiled with the host's headers.
DL_FIND_OBJECT = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stddef.h>

#ifdef DLFO_STRUCT_HAS_EH_DBASE
struct search {
    ElfW(Addr) address;
    struct dl_find_object *result;
};

static int in_object(struct dl_phdr_info *info, size_t size, void *data)
{
    (void)size;
    struct search *search = data;
    const ElfW(Phdr) *segment = NULL;
    void *eh_frame = NULL;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) *header = &info->dlpi_phdr[i];
        ElfW(Addr) start = info->dlpi_addr + header->p_vaddr;
        if (header->p_type == PT_LOAD && search->address >= start
            && search->address < start + header->p_memsz)
            segment = header;
        else if (header->p_type == PT_GNU_EH_FRAME)
            eh_frame = (void *)start;
    }
    if (segment == NULL)
        return 0;
    struct dl_find_object *result = search->result;
    result->dlfo_flags = 0;
    result->dlfo_map_start = (void *)(info->dlpi_addr + segment->p_vaddr);
    result->dlfo_map_end = (char *)result->dlfo_map_start + segment->p_memsz;
    result->dlfo_link_map = NULL;
    result->dlfo_eh_frame = eh_frame;
#if DLFO_STRUCT_HAS_EH_DBASE
    result->dlfo_eh_dbase = NULL; /* used by i386 only */
#endif
    return 1;
}

int _dl_find_object(void *address, struct dl_find_object *result)
{
    struct search search = {(ElfW(Addr))address, result};
    return dl_iterate_phdr(in_object, &search) ? 0 : -1;
}
#endif
"""

# The C runtime library of a GCC whose libgcc_s needs no glibc newer than
# 2.14: Debian 11's (GCC 10). The host's needs 2.35.
LIBGCC_S = ("libgcc-s1", "bullseye")


def _libgcc_s(root: Path) -> None:
    """``lib/libgcc_s.so.1``, which glibc loads to unwind a thread that exits.

    Without one that runs on this glibc, pthread_exit aborts (as CPython
    3.13's daemon threads call it at exit), and so do pthread_cancel and
    backtrace; extension modules written in Rust need it to load at all.
    """
    work = root / "build" / "libgcc_s"
    architecture = DEBIAN_ARCHITECTURES[platform.machine()]
    package, suite = LIBGCC_S
    apt = debian_archive.apt(work / "apt", [], (architecture, suite))
    debian_archive.update(apt)
    debian_archive.download(apt, package, architecture, work / "package")
    [found] = (work / "package").glob("lib/*/libgcc_s.so.1")
    shutil.copyfile(found, root / "lib" / "libgcc_s.so.1")


def _linker_scripts(lib: Path, prefix: Path) -> None:
    """Let libc.so and libpthread.so name their parts by file name, found by -L.

    As installed they name them by the entry's path, which the partial tree
    does not have yet.
    """
    for script in lib.glob("*.so"):
        if script.is_symlink() or script.stat().st_size > 4096:
            continue
        text = script.read_bytes()
        if text.startswith(b"/* GNU ld script"):
            script.write_bytes(text.replace(f"{prefix}/lib/".encode(), b""))


def _configure_and_install(
    source: Path, objects: Path, stage: Path, prefix: Path, headers: Path, version: str, log
) -> None:
    release = _release(version)
    cflags = " ".join(filter(None, [RECIPE["cflags"], release["cflags"]]))
    objects.mkdir()
    _run(
        [
            source / "configure",
            f"CC={release['cc']}",
            f"CFLAGS={cflags}",
            f"--prefix={prefix}",
            f"--with-headers={headers}",
            *RECIPE["configure"],
            *release["configure"],
        ],
        cwd=objects,
        log=log,
    )
    jobs = f"-j{len(os.sched_getaffinity(0))}"
    _run(["make", jobs], cwd=objects, log=log)
    # sln, which would make the libraries' links, is a static program: sh does it.
    links = objects / "make-links.sh"
    links.write_text(
        'while read -r target link; do rm -f "$link" && ln -s "$target" "$link" || exit; '
        'done < "$1"\n'
    )
    _run(
        ["make", jobs, "install", f"install_root={stage}", f"symbolic-link-prog=sh {links}"],
        cwd=objects,
        log=log,
    )


# A program of the kinds CPython is: threads, dlopen, posix_spawn. Its own
# thread exits as CPython's daemon threads do, which makes glibc load
# libgcc_s.so.1; the library's, built with -fexceptions, runs a cleanup
# through it.
PROBE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

extern char **environ;

static void *in_thread(void *arg) { pthread_exit((char *)arg + 1); }

int main(int argc, char **argv)
{
    if (argc > 1)
        return strcmp(argv[1], "child") == 0 ? 7 : 1;
    pthread_t thread;
    void *result = NULL;
    if (pthread_create(&thread, NULL, in_thread, "x") != 0 || pthread_join(thread, &result) != 0)
        return 2;
    void *library = dlopen(LIBRARY, RTLD_NOW);
    int (*answer)(void) = library ? (int (*)(void))dlsym(library, "answer") : NULL;
    if (answer == NULL || answer() != 42)
        return 3;
    char *child[] = {argv[0], "child", NULL};
    pid_t pid;
    int status;
    if (posix_spawn(&pid, argv[0], NULL, NULL, child, environ) != 0
        || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 7)
        return 4;
    printf("%s\n", gnu_get_libc_version());
    return 0;
}
"""
ANSWER = r"""
#include <pthread.h>
#include <stddef.h>

static int cleaned_up;

static void clean_up(void *arg) { cleaned_up = arg != NULL; }

static void *in_thread(void *arg)
{
    pthread_cleanup_push(clean_up, arg);
    pthread_exit(arg);
    pthread_cleanup_pop(0);
    return NULL;
}

int answer(void)
{
    pthread_t thread;
    void *result;
    if (pthread_create(&thread, NULL, in_thread, "x") != 0 || pthread_join(thread, &result) != 0)
        return -1;
    return cleaned_up ? 42 : -2;
}
"""


def _check(root: Path, version: str) -> None:
    """What the wrapper builds runs on this glibc and loads none of the host's libraries."""
    work = root / "build" / "check"
    work.mkdir()
    (work / "answer.c").write_text(ANSWER)
    (work / "probe.c").write_text(PROBE)
    cc = root / "bin" / "cc"
    library = work / "libanswer.so"
    _run([cc, "-O2", "-Wall", "-fexceptions", "-shared", "-fPIC", "-o", library, work / "answer.c"])
    program = work / "probe"
    _run(
        [cc, "-O2", "-Wall", f'-DLIBRARY="{library}"', "-o", program, work / "probe.c"]
        + ["-lpthread", "-ldl"]
    )
    # The loader looks for libgcc_s.so.1 in the entry's lib/, not yet there.
    done = subprocess.run(
        [program], capture_output=True, text=True, env={"LD_LIBRARY_PATH": str(root / "lib")}
    )
    if done.returncode != 0 or done.stdout.strip() != version:
        raise OldGlibcError(
            f"a program built for glibc {version} ended with {done.returncode}: "
            f"{done.stdout}{done.stderr}"
        )
    loaded = subprocess.run(
        [program], capture_output=True, text=True, env={"LD_TRACE_LOADED_OBJECTS": "1"}
    ).stdout
    foreign = [
        line.strip()
        for line in loaded.splitlines()
        if "/" in line and str(root / "lib") + "/" not in line
    ]
    if foreign:
        raise OldGlibcError(f"a program built for glibc {version} loads {foreign}")


def _output(command: Sequence[str]) -> str:
    return subprocess.run(list(command), capture_output=True, text=True, check=True).stdout.strip()


def _build(version: str, prefix: Path, partial: Path) -> dict:
    tarball = _tarball(version)
    work = partial / "build"
    source, objects, stage = work / "src", work / "obj", work / "stage"
    source.mkdir(parents=True)
    log_path = work / "build.log"
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    try:
        with open(log_path, "w") as log:
            _run(["tar", "-xf", tarball, "-C", source, "--strip-components=1"], log=log)
            _patch(source, version)
            _compiler_parts(partial / "cc")
            _configure_and_install(
                source, objects, stage, prefix, partial / "cc" / "kernel-headers", version, log
            )
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        seconds = time.monotonic() - started
        installed = stage / prefix.relative_to(prefix.anchor)
        for part in installed.iterdir():
            part.rename(partial / part.name)
        _linker_scripts(partial / "lib", prefix)
        cc = _compiler(partial, version)
        _libgcc_s(partial)
        _check(partial, version)
    except subprocess.CalledProcessError as error:
        raise OldGlibcError(f"glibc {version}: {error} (the build's output: {log_path})") from None
    shutil.rmtree(work)
    [loader] = (partial / "lib").glob("ld-linux*.so.[0-9]*")
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    return {
        "version": version,
        "prefix": str(prefix),
        "lib": str(prefix / "lib"),
        "loader": str(prefix / "lib" / loader.name),
        "cc": str(prefix / cc.relative_to(partial)),
        "cpu_seconds": round(cpu),
        "build_seconds": round(seconds),
        "jobs": len(os.sched_getaffinity(0)),
        "gcc": _output(["gcc", "-dumpfullversion"]),
        "kernel_headers": _output(["dpkg-query", "-W", "-f", "${Version}", "linux-libc-dev"]),
        "sha256": _release(version)["sha256"],
    }


def prepare(version: str) -> Glibc:
    """Glibc ``version``, building it into the cache first if need be."""
    reason = unavailable(version)
    if reason:
        raise OldGlibcError(reason)
    where = entry(version)
    found = cache.prepare(where, lambda partial: _build(version, where, partial), log=_log)
    return Glibc(**{field.name: found[field.name] for field in dataclasses.fields(Glibc)})


# --- using an older one's programs on a newer one ----------------------------------


def _patchelf(*arguments: object) -> Optional[str]:
    done = subprocess.run(["patchelf", *map(str, arguments)], capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else None


def relocate(tree: Path, glibc: Glibc) -> None:
    """Point every ELF file under ``tree`` at ``glibc``.

    The interpreter of each program becomes its ld.so, and every run-path
    entry that names another glibc (the directory of an interpreter found in
    the tree, or one that holds a loader of this name) becomes its lib/.
    """
    lib = glibc.lib
    loader = glibc.loader
    loader_name = Path(loader).name
    files: List[Path] = []
    for path in sorted(Path(tree).rglob("*")):
        if path.is_symlink() or not path.is_file():
            continue
        with open(path, "rb") as file:
            if file.read(4) == b"\x7fELF":
                files.append(path)
    interpreters: Dict[Path, Optional[str]] = {
        path: _patchelf("--print-interpreter", path) for path in files
    }
    others = {str(Path(found).parent) for found in interpreters.values() if found} - {lib}
    for path in files:
        changes: List[str] = []
        if interpreters[path] not in (None, loader):
            changes += ["--set-interpreter", loader]
        rpath = _patchelf("--print-rpath", path)
        if rpath:
            entries = rpath.split(":")
            wanted: List[str] = []
            for item in entries:
                if item in others or (item != lib and (Path(item) / loader_name).exists()):
                    item = lib
                if item not in wanted:
                    wanted.append(item)
            if wanted != entries:
                changes += ["--set-rpath", ":".join(wanted)]
        if not changes:
            continue
        mode = path.stat().st_mode
        if not os.access(path, os.W_OK):
            path.chmod(mode | 0o200)
        try:
            _run(["patchelf", *changes, path])
        finally:
            path.chmod(mode)


def main(argv: List[str]) -> int:
    if len(argv) == 2 and argv[0] == "prepare":
        reason = unavailable(argv[1])
        if reason:
            _log(f"not built: {reason}")
            return 0
        try:
            host_packages.ensure(needs())
            print(json.dumps(dataclasses.asdict(prepare(argv[1])), indent=2))
        except (OldGlibcError, host_packages.MissingPackages) as error:
            _log(str(error))
            return 1
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
