"""Debian's archive through apt with private lists: source and binary packages.

The host's own apt configuration, lists and installed packages are left
alone: each use gets a state directory of its own, and apt checks every
download against Debian's keyring as usual.
"""

from __future__ import annotations

import shutil
import subprocess
import tarfile
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

from common import MIRROR, Log

KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"

log = Log("debian-archive")


def _run(command: Sequence[object], **kwargs) -> None:
    log.run(command, stdout=subprocess.DEVNULL, **kwargs)


class ArchiveError(RuntimeError):
    pass


def apt(state: Path, source_suites: Sequence[str], binary: Optional[Tuple[str, str]]) -> List[str]:
    """apt-get with private lists under ``state``: deb-src entries, and one
    (architecture, suite) of binary packages."""
    state.mkdir(parents=True)
    (state / "lists" / "partial").mkdir(parents=True)
    (state / "archives" / "partial").mkdir(parents=True)
    (state / "status").touch()
    lines = [
        f"deb-src [signed-by={KEYRING}] {MIRROR} {suite} main" for suite in sorted(source_suites)
    ]
    settings = {
        "Dir::Etc::SourceList": state / "sources.list",
        "Dir::Etc::SourceParts": "/dev/null",
        "Dir::State": state,
        "Dir::State::Lists": state / "lists",
        # The host's installed packages are not the ones looked for.
        "Dir::State::status": state / "status",
        "Dir::Cache": state,
        "Dir::Cache::Archives": state / "archives",
        "Debug::NoLocking": "1",
        # The downloads land in the build tree, which apt's own user cannot write.
        "APT::Sandbox::User": "root",
    }
    if binary:
        architecture, suite = binary
        lines.append(f"deb [arch={architecture} signed-by={KEYRING}] {MIRROR} {suite} main")
        settings.update({"APT::Architecture": architecture, "APT::Architectures": architecture})
    (state / "sources.list").write_text("\n".join(lines) + "\n")
    config = state / "apt.conf"
    config.write_text("".join(f'{option} "{value}";\n' for option, value in settings.items()))
    return ["env", f"APT_CONFIG={config}", "apt-get", "-q"]


def fetch_source(apt: List[str], package: str, suite: str, into: Path) -> Dict[str, str]:
    """Download the source package; unpack its upstream tarball into ``into``."""
    into.mkdir(parents=True)
    _run([*apt, "source", "--download-only", f"{package}/{suite}"], cwd=into)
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
            raise ArchiveError(f"{orig.name} does not unpack into one directory")
        archive.extractall(into, filter="tar" if hasattr(tarfile, "tar_filter") else None)
    return {"version": version, "source": str(into / top.pop())}


def download(apt: List[str], package: str, architecture: str, into: Path) -> Dict[str, str]:
    """Download the binary package and unpack it into ``into``, as a root of its own."""
    where = into.with_name(into.name + "-deb")
    where.mkdir(parents=True)
    _run([*apt, "download", f"{package}:{architecture}"], cwd=where)
    [deb] = where.glob("*.deb")
    _run(["dpkg-deb", "-x", deb, into])
    version = subprocess.run(
        ["dpkg-deb", "--show", "--showformat=${Version}", str(deb)],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    # Debian's /lib is a link to /usr/lib: the loader is found by the path
    # that programs name.
    if not (into / "lib").exists():
        (into / "lib").symlink_to("usr/lib")
    shutil.rmtree(where)
    return {"version": version}


def update(apt: List[str]) -> None:
    """Fetch the indexes. An index that cannot be fetched fails it: apt would
    go on without, and the package looked for next be "unable to locate".

    Unstable's Release file is often past its Valid-Until date on mirrors;
    its signature is still checked.
    """
    _run([*apt, "update", "--error-on=any", "-o", "Acquire::Check-Valid-Until=false"])


def package_names(apt: List[str], prefix: str) -> List[str]:
    """The names of the packages in ``apt``'s indexes that begin with ``prefix``."""
    # apt-cache, under the same private configuration as apt-get.
    settings = apt[: apt.index("apt-get")]
    listed = subprocess.run(
        [*settings, "apt-cache", "pkgnames", prefix],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    return sorted(listed.split())
