"""Build backend of the velto Python package (PEP 517 and PEP 660), standard library only.

pip builds a package in an isolated environment into which it installs the backend's
requirements from the package index. This backend needs none, so `pip install ./python`
works on a machine without network, with any pip and any Python the package supports.
The package is pure Python: the wheel is the `velto` directory and its metadata.

The metadata comes from pyproject.toml's [project] table. CMake writes the same
metadata for the Debian package with `python3 velto_build.py --dist-info DIR`.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import sys
import tarfile
import time
import zipfile
from typing import Any, Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)  # the directory of pyproject.toml
PACKAGE = "velto"
# Left out of wheels and source archives: byte code and tool caches.
SKIP_DIRS = {"__pycache__", ".pytest_cache", ".mypy_cache"}
SKIP_SUFFIXES = (".pyc", ".pyo")
# Zip entries carry this time unless SOURCE_DATE_EPOCH says otherwise, so that two builds
# of the same tree give the same wheel. (1980-01-01 is the earliest a zip can hold.)
DEFAULT_EPOCH = 315532800


def _project() -> Dict[str, Any]:
    """The [project] table of pyproject.toml."""
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        raw = f.read()
    try:
        import tomllib  # Python 3.11 and later

        return dict(tomllib.loads(raw.decode("utf-8"))["project"])
    except ImportError:
        return _read_simple_toml(raw.decode("utf-8"))


def _read_simple_toml(text: str) -> Dict[str, Any]:
    """The [project] table for Pythons without tomllib: our own pyproject.toml uses only
    tables and one-line `key = "string"` pairs (keys bare or quoted,
    strings without escapes), and that is all this reads."""
    project: Dict[str, Any] = {}
    table: Optional[Dict[str, Any]] = None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        header = re.fullmatch(r"\[([A-Za-z0-9_.-]+)\]", line)
        if header:
            parts = header.group(1).split(".")
            if parts[0] != "project":
                table = None
                continue
            here: Dict[str, Any] = project
            for part in parts[1:]:
                here = here.setdefault(part, {})
            table = here
            continue
        pair = re.fullmatch(r'("?)([A-Za-z0-9_.-]+)\1\s*=\s*"([^"\\]*)"', line)
        if table is not None and pair:
            table[pair.group(2)] = pair.group(3)
    return project


def _name_version() -> Tuple[str, str]:
    project = _project()
    return str(project["name"]), str(project["version"])


def _dist_info_name() -> str:
    name, version = _name_version()
    return f"{name}-{version}.dist-info"


def _metadata_files() -> Dict[str, bytes]:
    """The files of the .dist-info directory, but RECORD."""
    project = _project()
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
    ]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    files = {
        "METADATA": ("\n".join(lines) + "\n").encode("utf-8"),
        "WHEEL": (
            "Wheel-Version: 1.0\nGenerator: velto_build\nRoot-Is-Purelib: true\n"
            "Tag: py3-none-any\n"
        ).encode("ascii"),
        "top_level.txt": f"{PACKAGE}\n".encode("ascii"),
    }
    groups = project.get("entry-points", {})
    if groups:
        text = ""
        for group in sorted(groups):
            text += f"[{group}]\n"
            for key in sorted(groups[group]):
                text += f"{key} = {groups[group][key]}\n"
            text += "\n"
        files["entry_points.txt"] = text.encode("utf-8")
    return files


def _tree_files(top: str) -> List[str]:
    """The files under ROOT/top, relative to ROOT, sorted, without caches and byte code."""
    found = []
    for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, top)):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS)
        for filename in filenames:
            if filename.endswith(SKIP_SUFFIXES):
                continue
            found.append(os.path.relpath(os.path.join(dirpath, filename), ROOT))
    return sorted(found)


def _epoch() -> int:
    return max(int(os.environ.get("SOURCE_DATE_EPOCH", DEFAULT_EPOCH)), DEFAULT_EPOCH)


def _write_wheel(wheel_directory: str, contents: List[Tuple[str, bytes]]) -> str:
    """Writes the wheel of `contents` (archive path, bytes) plus its metadata and RECORD;
    returns the wheel's file name."""
    name, version = _name_version()
    dist_info = _dist_info_name()
    contents = list(contents)
    for filename, data in sorted(_metadata_files().items()):
        contents.append((f"{dist_info}/{filename}", data))
    record = ""
    for path, data in contents:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
        record += f"{path},sha256={digest.decode('ascii')},{len(data)}\n"
    record += f"{dist_info}/RECORD,,\n"
    contents.append((f"{dist_info}/RECORD", record.encode("utf-8")))

    wheel_name = f"{name}-{version}-py3-none-any.whl"
    stamp = time.gmtime(_epoch())[:6]
    os.makedirs(wheel_directory, exist_ok=True)
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w") as wheel:
        for path, data in contents:
            entry = zipfile.ZipInfo(path, date_time=stamp)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return wheel_name


def _read(relpath: str) -> bytes:
    with open(os.path.join(ROOT, relpath), "rb") as f:
        return f.read()


def _write_metadata_directory(metadata_directory: str) -> str:
    dist_info = _dist_info_name()
    target = os.path.join(metadata_directory, dist_info)
    os.makedirs(target, exist_ok=True)
    for filename, data in _metadata_files().items():
        with open(os.path.join(target, filename), "wb") as f:
            f.write(data)
    return dist_info


# PEP 517 hooks.


def get_requires_for_build_wheel(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(
    metadata_directory: str, config_settings: Optional[Dict[str, Any]] = None
) -> str:
    return _write_metadata_directory(metadata_directory)


def build_wheel(
    wheel_directory: str,
    config_settings: Optional[Dict[str, Any]] = None,
    metadata_directory: Optional[str] = None,
) -> str:
    files = _tree_files(PACKAGE)
    if f"{PACKAGE}/__init__.py" not in files:
        raise RuntimeError(f"{ROOT}/{PACKAGE}/__init__.py is missing: nothing to build")
    return _write_wheel(wheel_directory, [(path, _read(path)) for path in files])


def build_sdist(sdist_directory: str, config_settings: Optional[Dict[str, Any]] = None) -> str:
    name, version = _name_version()
    base = f"{name}-{version}"
    files = ["pyproject.toml"]
    for top in ("backend", PACKAGE, "examples", "tests"):
        if os.path.isdir(os.path.join(ROOT, top)):
            files += _tree_files(top)
    sdist_name = f"{base}.tar.gz"
    os.makedirs(sdist_directory, exist_ok=True)
    epoch = _epoch()

    def add(tar: tarfile.TarFile, path: str, data: bytes) -> None:
        entry = tarfile.TarInfo(f"{base}/{path}")
        entry.size = len(data)
        entry.mtime = epoch
        entry.mode = 0o644
        tar.addfile(entry, io.BytesIO(data))

    with tarfile.open(os.path.join(sdist_directory, sdist_name), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        add(tar, "PKG-INFO", _metadata_files()["METADATA"])
        for path in files:
            add(tar, path, _read(path))
    return sdist_name


# PEP 660 hooks: `pip install -e ./python` puts this directory on the path, so that the
# installed package is the tree itself.


def get_requires_for_build_editable(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def prepare_metadata_for_build_editable(
    metadata_directory: str, config_settings: Optional[Dict[str, Any]] = None
) -> str:
    return _write_metadata_directory(metadata_directory)


def build_editable(
    wheel_directory: str,
    config_settings: Optional[Dict[str, Any]] = None,
    metadata_directory: Optional[str] = None,
) -> str:
    name, _ = _name_version()
    pth = (ROOT + "\n").encode(sys.getfilesystemencoding())
    return _write_wheel(wheel_directory, [(f"__editable__.{name}.pth", pth)])


if __name__ == "__main__":
    # python3 velto_build.py --dist-info DIR: writes DIR/<name>-<version>.dist-info (the
    # Debian package's metadata) and prints its name.
    if len(sys.argv) != 3 or sys.argv[1] != "--dist-info":
        sys.exit("usage: velto_build.py --dist-info DIR")
    print(_write_metadata_directory(sys.argv[2]))
