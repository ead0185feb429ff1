"""Finds the library for the package's tests: $VELTO_API_LIBRARY, else a release build in
the source tree; without one every test is skipped with what it needs."""

from __future__ import annotations

import ctypes
import os
import pathlib
import sys
from typing import Any, Callable, Iterator

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))


def _find_library() -> str | None:
    given = os.environ.get("VELTO_API_LIBRARY")
    if given:
        return given
    # Only builds without sanitizers: an ASan library cannot be loaded into python.
    for d in ("build/release", "build/rel", "build"):
        p = ROOT / d / "src" / "libvelto_api.so.2"
        if p.exists():
            return str(p)
    return None


LIBRARY = _find_library()
if LIBRARY:
    os.environ["VELTO_API_LIBRARY"] = LIBRARY


def pytest_collection_modifyitems(config: Any, items: list[Any]) -> None:
    if LIBRARY:
        return
    skip = pytest.mark.skip(
        reason="libvelto_api.so.2 not found: build it (cmake --build build/release "
        "--target velto_api) or set VELTO_API_LIBRARY"
    )
    for item in items:
        item.add_marker(skip)


class FakeLibrary:
    """Stands in for the C library: entries the test scripts are Python functions taking
    the ctypes arguments; the text entries go to the real library; any other call fails
    the test (nothing may be sent)."""

    REAL = ("ruva_result_text", "ruva_u2b_n", "ruva_b2u_n", "ruva_version")

    def __init__(self, real: ctypes.CDLL, **entries: Callable[..., Any]) -> None:
        self._real = real
        self._entries = entries
        self.calls: list[tuple[str, tuple[Any, ...]]] = []

    def __getattr__(self, name: str) -> Callable[..., Any]:
        if name in self.REAL:
            return getattr(self._real, name)  # type: ignore[no-any-return]
        if name not in self._entries:

            def refused(*args: Any) -> Any:
                raise AssertionError(f"{name} was called: nothing may be sent")

            return refused

        def call(*args: Any) -> Any:
            self.calls.append((name, args))
            return self._entries[name](*args)

        return call

    def called(self, name: str) -> list[tuple[Any, ...]]:
        return [a for n, a in self.calls if n == name]


def out(ref: Any) -> Any:
    """The object behind a byref() argument."""
    return ref._obj


@pytest.fixture
def fake(monkeypatch: pytest.MonkeyPatch) -> Iterator[Callable[..., FakeLibrary]]:
    """fake(**entries) puts a FakeLibrary in place of the library for the test."""
    from velto import _lib

    real = _lib.lib()

    def make(**entries: Callable[..., Any]) -> FakeLibrary:
        f = FakeLibrary(real, **entries)
        monkeypatch.setattr(_lib, "_lib", f)
        return f

    yield make
