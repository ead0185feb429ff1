"""pytest fixtures that put a kiosk application's tests in front of the simulated kiosk.

Loaded by the ``pytest11`` entry point once the package is installed, or with
``-p velto.pytest_plugin``. Fixtures:

``velto_sim``
    A `velto.sim.SimKiosk` for the whole session: the simulated devices, the cash
    machine and the PMS listeners, with os.environ pointing the package at them. As root
    the kiosk application's board is a network namespace of its own; the fixture moves
    the test process's main thread into it before any `velto.Kiosk` starts, so that the
    library (its threads and sockets) lives on that board. Without root both roles share
    the machine's loopback: the cash road works, but the kiosk's own PMS reports are not
    heard, and only one simulated kiosk can run on the machine at a time.
``velto_kiosk``
    A started `velto.Kiosk` on those devices, for the whole session (the library starts
    once per process). ``velto_start_report`` is what its start-up found.

Before each test that uses them, the tray is emptied, the faults that can be cleared
are cleared, and pages and PMS reports are counted from there (`SimKiosk.reset`).

When velto-kiosk or the library cannot be found, the tests that use the fixtures are
skipped with what is missing; ``--velto-required`` (or VELTO_SIM_REQUIRED=1) fails them
instead, for a CI where they must run.
"""

from __future__ import annotations

import ctypes
import os
import pathlib
import warnings
from typing import TYPE_CHECKING, Dict, Iterator, List, Optional, Tuple

import pytest

from . import sim as _sim

if TYPE_CHECKING:
    from . import Kiosk, StartReport

CLONE_NEWNET = 0x40000000


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption(
        "--velto-required",
        action="store_true",
        default=False,
        help="fail (not skip) the tests that use the simulated kiosk when it cannot run",
    )


def _missing(config: pytest.Config, why: str) -> None:
    required = config.getoption("--velto-required", default=False) or os.environ.get(
        "VELTO_SIM_REQUIRED"
    ) in ("1", "yes", "true")
    if required:
        pytest.fail(why, pytrace=False)
    pytest.skip(why)


def enter_netns(pid: int) -> int:
    """Moves the calling thread into the network namespace of process `pid` (setns:
    Python has no os.setns before 3.12). Gives a descriptor of the namespace it left,
    for `leave_netns`. Raises OSError when the kernel refuses (it needs CAP_SYS_ADMIN)."""
    libc = ctypes.CDLL(None, use_errno=True)
    setns = libc.setns
    setns.argtypes = [ctypes.c_int, ctypes.c_int]
    setns.restype = ctypes.c_int
    old = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    fd = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    try:
        if setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            os.close(old)
            raise OSError(err, f"setns into the network namespace of process {pid}: "
                          f"{os.strerror(err)}")
    finally:
        os.close(fd)
    return old


def leave_netns(old: int) -> None:
    """Returns the calling thread to the namespace `enter_netns` left."""
    libc = ctypes.CDLL(None, use_errno=True)
    try:
        libc.setns(old, CLONE_NEWNET)
    finally:
        os.close(old)


@pytest.fixture(scope="session")
def velto_sim(request: pytest.FixtureRequest) -> Iterator[_sim.SimKiosk]:
    """The simulated kiosk for this session (starting it takes about 15 s)."""
    program: Optional[pathlib.Path] = None
    why = ""
    try:
        program = _sim.find_velto_kiosk()
    except _sim.SimError as e:
        why = str(e)
    if program is None:
        _missing(request.config, f"the simulated kiosk cannot run: {why}")
        return
    saved: Dict[str, Optional[str]] = {}

    def setenv(name: str, value: str) -> None:
        saved.setdefault(name, os.environ.get(name))
        os.environ[name] = value

    if "VELTO_API_LIBRARY" not in os.environ:
        lib = _sim.find_library_beside(program)
        if lib is not None:
            setenv("VELTO_API_LIBRARY", str(lib))
    kiosk: Optional[_sim.SimKiosk] = None
    try:
        kiosk = _sim.SimKiosk(program)
    except _sim.SimError as e:
        why = str(e)
    if kiosk is None:
        pytest.fail(f"the simulated kiosk did not start: {why}", pytrace=False)
        return
    old_ns: Optional[int] = None
    try:
        for name, value in kiosk.env.items():
            setenv(name, value)
        if kiosk.netns_pid is not None:
            old_ns = enter_netns(kiosk.netns_pid)
        else:
            warnings.warn(
                "velto_sim: not root (or network namespaces are not allowed here): the kiosk "
                "application and the cash machine share this machine's loopback, so the "
                "kiosk's own PMS reports are not heard and only one simulated kiosk can run "
                "on the machine; run pytest as root for two boards on their own LAN",
                stacklevel=1,
            )
        yield kiosk
    finally:
        if old_ns is not None:
            leave_netns(old_ns)
        kiosk.close()
        for name, was in saved.items():
            if was is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = was


@pytest.fixture(scope="session")
def velto_start_faults() -> List[Tuple[str, str]]:
    """Faults (kind, device), as SimKiosk.fault names them, that the devices have while
    the session's velto.Kiosk starts, cleared once it has started: override it (in a
    conftest.py, or in the test module that starts the kiosk first) to test how the
    application lives with a device that start-up found not ready. None by default."""
    return []


@pytest.fixture(scope="session")
def _velto_started(
    request: pytest.FixtureRequest,
    velto_sim: _sim.SimKiosk,
    velto_start_faults: List[Tuple[str, str]],
) -> "Tuple[Kiosk, StartReport]":
    try:
        import velto
    except ImportError as e:  # pragma: no cover - the plugin ships inside velto
        _missing(request.config, f"the velto package cannot be imported: {e}")
        raise
    try:
        velto.load()
    except (OSError, velto.VeltoError) as e:
        _missing(request.config, f"libvelto_api.so.2 cannot be loaded: {e} "
                 "(install the runtime library or set VELTO_API_LIBRARY)")
    for kind, device in velto_start_faults:
        velto_sim.fault(kind, device)
    kiosk = velto.Kiosk()
    try:
        report = kiosk.start()
    except velto.StartError as e:
        pytest.fail(f"the kiosk did not start on the simulated devices: {e}", pytrace=False)
    finally:
        for kind, device in velto_start_faults:
            if kind in ("silent", "jam") and device in _sim.CLEARABLE:
                velto_sim.fault("clear", device)
    return (kiosk, report)


@pytest.fixture(scope="session")
def velto_kiosk(_velto_started: "Tuple[Kiosk, StartReport]") -> "Kiosk":
    """A started velto.Kiosk on the simulated devices (start-up takes 10 s and more)."""
    return _velto_started[0]


@pytest.fixture(scope="session")
def velto_start_report(_velto_started: "Tuple[Kiosk, StartReport]") -> "StartReport":
    """The velto.StartReport of the session's start-up: which devices were ready."""
    return _velto_started[1]


@pytest.fixture(autouse=True)
def _velto_reset(request: pytest.FixtureRequest) -> None:
    # Only for tests that use the simulated kiosk: a project with the plugin installed
    # does not start it for its other tests.
    names = set(request.fixturenames)
    if not names & {"velto_sim", "velto_kiosk", "velto_start_report"}:
        return
    sim: _sim.SimKiosk = request.getfixturevalue("velto_sim")
    sim.reset()
