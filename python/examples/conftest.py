"""Lets `pytest python/examples` run from the source tree: the velto package next to
this folder when it is not installed, and its pytest plugin when the installed entry
point has not loaded it already."""

from __future__ import annotations

import pathlib
import sys

import pytest

try:
    import velto  # noqa: F401
except ImportError:
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))


def pytest_configure(config: pytest.Config) -> None:
    import velto.pytest_plugin as plugin

    if not config.pluginmanager.is_registered(plugin):
        config.pluginmanager.register(plugin, "velto")
