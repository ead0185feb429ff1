"""The simulated kiosk's devices, driven from Python.

`SimKiosk` starts ``velto-kiosk panel`` (the same device models as ``./run devices``:
hoppers, card terminal, printer and QR scanner on pseudo-terminals, the cash machine with
its bill and coin acceptors, the PMS listeners) on a free port with a temporary data
root, and drives it over the front panel's HTTP API. A kiosk application under test
points the package at it with `SimKiosk.env` (and, as root, by entering the kiosk
board's network namespace, `SimKiosk.netns_pid`), then plays customers and faults::

    with SimKiosk() as sim:
        os.environ.update(sim.env)
        ...                       # start a velto.Kiosk, take a payment
        sim.insert_note(100, wait=30)
        sim.take_coins()

Every HTTP request to the panel is made from one worker thread created with the
`SimKiosk`, so that it keeps reaching the panel after the calling thread has moved to
the kiosk board's network namespace (the panel listens in the machine's own one).
"""

from __future__ import annotations

import dataclasses
import http.client
import json
import os
import pathlib
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.parse
from collections import deque
from concurrent.futures import Future
from typing import Any, Callable, Deque, Dict, List, Mapping, Optional, TypeVar, Union

__all__ = [
    "SimError",
    "SimKiosk",
    "Page",
    "PendingAction",
    "find_velto_kiosk",
    "find_library_beside",
]

T = TypeVar("T")

#: How long the simulated kiosk may take to come up: the cash machine's start-up pauses
#: are real (about 14 s), under the sanitizers and on a busy machine several times that.
START_TIMEOUT = 120.0
#: One HTTP exchange with the panel (it answers at once; this bounds a stuck server).
HTTP_TIMEOUT = 10.0
#: Events of each kind kept from the panel's stream (older ones are dropped).
MAX_EVENTS = 10000
#: Two of the panel's looks at the devices (it looks every 200 ms).
FRESH = 0.45
#: How often a waiting customer looks at the devices.
POLL = 0.1

_PANEL_LINE = re.compile(rb"front panel: http://(127\.0\.0\.1):(\d{1,5})/")
_EXPORT = re.compile(r"^\s*export (VELTO_[A-Z_]+)=(\S*)\s*$")
_NSENTER = re.compile(r"nsenter -t (\d+) -n")

# The panel's device names, for the faults and the per-test reset.
HOPPERS = ("hopper50", "hopper10", "hopper5", "hopper1")
DEVICES = HOPPERS + ("bill", "coin", "edc", "printer", "qr")
# The devices whose faults the panel's "clear" ends.
CLEARABLE = HOPPERS + ("coin", "qr")


class SimError(Exception):
    """The simulated kiosk refused a request or could not be started."""

    def __init__(self, message: str, status: int = 0) -> None:
        super().__init__(message)
        self.status = status


@dataclasses.dataclass(frozen=True)
class Page:
    """One page the printer put out: its drawing and the codes printed on it."""

    n: int  #: the page's number in this run (1 = the first page printed)
    png: pathlib.Path  #: the page drawn as the printer emulator sees it
    codes: List[str]  #: the texts of its QR and bar codes, in print order
    text: str  #: the page's printed text (clipped to a few thousand characters)


def find_velto_kiosk() -> pathlib.Path:
    """The velto-kiosk program: $VELTO_KIOSK, else on PATH, else in this tree's build
    directories (build/*/tools/kiosk/velto-kiosk, the newest). Raises SimError naming
    what was looked at when there is none."""
    given = os.environ.get("VELTO_KIOSK")
    if given:
        p = pathlib.Path(given)
        if p.is_file() and os.access(p, os.X_OK):
            return p
        raise SimError(f"VELTO_KIOSK={given} is not an executable file")
    on_path = shutil.which("velto-kiosk")
    if on_path:
        return pathlib.Path(on_path)
    tree = pathlib.Path(__file__).resolve().parents[2]
    found = [
        p
        for p in tree.glob("build/*/tools/kiosk/velto-kiosk")
        if p.is_file() and os.access(p, os.X_OK)
    ]
    if found:
        return max(found, key=lambda p: p.stat().st_mtime)
    raise SimError(
        "velto-kiosk not found: set VELTO_KIOSK, put it on PATH, or build it "
        f"(cmake --build <dir> --target velto-kiosk) under {tree / 'build'}"
    )


def find_library_beside(kiosk: pathlib.Path) -> Optional[pathlib.Path]:
    """The libvelto_api.so.2 of the build tree a velto-kiosk came from, if there is one."""
    build = kiosk.resolve().parent.parent.parent  # <build>/tools/kiosk/velto-kiosk
    lib = build / "src" / "libvelto_api.so.2"
    return lib if lib.exists() else None


class PendingAction:
    """A customer's action that waits for the device to be ready (intake on, a card
    asked for). `result()` gives the panel's account of it or raises SimError."""

    def __init__(self, what: str, future: "Future[str]") -> None:
        self.what = what
        self._future = future

    def done(self) -> bool:
        return self._future.done()

    def result(self, timeout: Optional[float] = None) -> str:
        """Blocks up to `timeout` seconds (None: until the action's own wait ends)."""
        try:
            return self._future.result(timeout)
        except TimeoutError:
            raise SimError(f"{self.what}: still waiting after {timeout} s") from None


class _PanelLink:
    """The panel's HTTP API from one worker thread (see the module's note on network
    namespaces). Threads it starts (the event stream, waiting customers) are created by
    the worker, so they are in its namespace too."""

    def __init__(self, port: int) -> None:
        self.port = port
        self._jobs: "queue.Queue[Optional[tuple[Callable[[], Any], Future[Any]]]]" = queue.Queue()
        self._thread = threading.Thread(target=self._run, name="velto-sim-panel", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while True:
            job = self._jobs.get()
            if job is None:
                return
            fn, fut = job
            if not fut.set_running_or_notify_cancel():
                continue
            try:
                fut.set_result(fn())
            except BaseException as e:  # handed to the caller
                fut.set_exception(e)

    def submit(self, fn: Callable[[], T]) -> "Future[T]":
        fut: "Future[T]" = Future()
        self._jobs.put((fn, fut))
        return fut

    def call(self, fn: Callable[[], T]) -> T:
        return self.submit(fn).result()

    def close(self) -> None:
        self._jobs.put(None)
        self._thread.join(timeout=HTTP_TIMEOUT)

    # Only from the worker or threads it started.
    def request(self, method: str, path: str, form: Optional[Mapping[str, str]] = None) -> Any:
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=HTTP_TIMEOUT)
        try:
            body = urllib.parse.urlencode(form) if form is not None else None
            headers = {"Content-Type": "application/x-www-form-urlencoded"} if body else {}
            conn.request(method, path, body=body, headers=headers)
            res = conn.getresponse()
            data = res.read()
            if res.getheader("Content-Type", "").startswith("application/json"):
                parsed = json.loads(data.decode("utf-8", "replace") or "null")
            else:
                parsed = data
            if res.status != 200:
                why = parsed.get("error") if isinstance(parsed, dict) else None
                raise SimError(f"{method} {path}: {why or res.reason} ({res.status})", res.status)
            return parsed
        finally:
            conn.close()


class _EventLog:
    """The panel's event stream, kept: every PMS report, printed page, file written and
    account line since the start (up to MAX_EVENTS of each kind)."""

    def __init__(self, port: int) -> None:
        self.port = port
        self.lock = threading.Condition()
        self.events: Dict[str, Deque[Any]] = {}
        self.counts: Dict[str, int] = {}  # events of each kind ever received
        self.last_id = 0
        self.stopping = False

    def run(self) -> None:
        while not self.stopping:
            try:
                self._follow()
            except (OSError, http.client.HTTPException, ValueError):
                pass
            if not self.stopping:
                time.sleep(0.2)

    def _follow(self) -> None:
        # Keep-alive comments come every 10 s; a longer silence means a dead stream.
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            headers = {"Accept": "text/event-stream"}
            if self.last_id:
                headers["Last-Event-ID"] = str(self.last_id)
            conn.request("GET", "/events", headers=headers)
            res = conn.getresponse()
            if res.status != 200:
                raise ValueError(f"event stream refused ({res.status})")
            kind, eid = "", 0
            data: List[str] = []
            while not self.stopping:
                raw = res.readline(256 * 1024)
                if not raw:
                    return
                line = raw.decode("utf-8", "replace").rstrip("\r\n")
                if line == "":
                    if kind and data:
                        self._add(kind, "\n".join(data), eid)
                    kind, data, eid = "", [], 0
                elif line.startswith("event: "):
                    kind = line[7:]
                elif line.startswith("data: "):
                    data.append(line[6:])
                elif line.startswith("id: ") and line[4:].isdigit():
                    eid = int(line[4:])
        finally:
            conn.close()

    def _add(self, kind: str, data: str, eid: int) -> None:
        try:
            value = json.loads(data)
        except ValueError:
            return
        with self.lock:
            if eid:
                if eid <= self.last_id:
                    return  # seen before a reconnect
                self.last_id = eid
            self.events.setdefault(kind, deque(maxlen=MAX_EVENTS)).append(value)
            self.counts[kind] = self.counts.get(kind, 0) + 1
            self.lock.notify_all()

    def since(self, kind: str, mark: int) -> List[Any]:
        """The events of `kind` after the first `mark` ever received."""
        with self.lock:
            got = list(self.events.get(kind, ()))
            skip = mark - (self.counts.get(kind, 0) - len(got))
            return got[max(skip, 0) :]

    def wait(self, pred: Callable[[], bool], timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        with self.lock:
            while not pred():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(min(left, 0.5))
            return True


class SimKiosk:
    """The simulated kiosk: its devices, the cash machine and the PMS listeners, run by
    ``velto-kiosk panel`` as a child process, and its controls.

    Starting blocks until the cash machine is up (about 15 s; at most START_TIMEOUT).
    Each control is one HTTP exchange with the panel (at most HTTP_TIMEOUT seconds)
    unless it says it waits. Raises SimError when the simulator cannot start or refuses
    a request (the panel's reason in the message)."""

    def __init__(
        self,
        program: Optional[Union[str, "os.PathLike[str]"]] = None,
        data_root: Optional[Union[str, "os.PathLike[str]"]] = None,
        start_timeout: float = START_TIMEOUT,
    ) -> None:
        self.program = pathlib.Path(program) if program else find_velto_kiosk()
        self._own_dir = data_root is None
        self.top = pathlib.Path(
            tempfile.mkdtemp(prefix="velto-sim-") if data_root is None else data_root
        )
        self.top.mkdir(parents=True, exist_ok=True)
        self.console = self.top / "panel-console.txt"
        self._pages_dir = self.top / "pages"
        self._pages_dir.mkdir(exist_ok=True)
        self.env: Dict[str, str] = {}
        self.data_root = self.top / "kiosk"
        self.netns_pid: Optional[int] = None
        self._link: Optional[_PanelLink] = None
        self._events: Optional[_EventLog] = None
        self._marks: Dict[str, int] = {}
        self._closed = False
        out = open(self.console, "wb")
        try:
            self._proc = subprocess.Popen(
                [str(self.program), "panel", "--port", "0", "--data-root", str(self.top)],
                stdin=subprocess.PIPE,
                stdout=out,
                stderr=subprocess.STDOUT,
                start_new_session=True,
            )
        finally:
            out.close()
        try:
            self._come_up(start_timeout)
        except BaseException:
            self.close()
            raise

    # -- start and stop --------------------------------------------------------------

    def _console_tail(self) -> str:
        try:
            text = self.console.read_bytes()[-3000:].decode("utf-8", "replace")
        except OSError:
            return ""
        return "\n" + text if text else ""

    def _come_up(self, timeout: float) -> None:
        deadline = time.monotonic() + timeout
        port = 0
        while not port:
            found = _PANEL_LINE.search(self.console.read_bytes())
            if found:
                port = int(found.group(2))
                break
            if self._proc.poll() is not None:
                raise SimError(
                    f"velto-kiosk panel ended at start (status {self._proc.returncode})"
                    + self._console_tail()
                )
            if time.monotonic() > deadline:
                raise SimError("velto-kiosk panel gave no panel address" + self._console_tail())
            time.sleep(POLL)
        self._link = _PanelLink(port)
        self._events = _EventLog(port)
        events = self._events
        self._link.call(
            lambda: threading.Thread(
                target=events.run, name="velto-sim-events", daemon=True
            ).start()
        )
        while True:
            state = self.state()
            if state.get("ready"):
                break
            if self._proc.poll() is not None:
                raise SimError(
                    f"velto-kiosk panel ended while starting (status {self._proc.returncode})"
                    + self._console_tail()
                )
            if time.monotonic() > deadline:
                raise SimError(
                    f"the simulated kiosk was not ready after {timeout} s "
                    f"({state.get('phase')})" + self._console_tail()
                )
            time.sleep(0.25)
        for line in state.get("connection", []):
            m = _EXPORT.match(line)
            if m:
                self.env[m.group(1)] = m.group(2)
            n = _NSENTER.search(line)
            if n:
                self.netns_pid = int(n.group(1))
        if "VELTO_DATA_ROOT" not in self.env:
            raise SimError("the panel did not say where the kiosk's data root is")
        self.data_root = pathlib.Path(self.env["VELTO_DATA_ROOT"])

    def close(self) -> None:
        """Ends the simulated kiosk (quit, then SIGTERM, then SIGKILL; at most about
        15 s) and removes its temporary data root."""
        if self._closed:
            return
        self._closed = True
        if self._events is not None:
            self._events.stopping = True
        proc = self._proc
        if proc.poll() is None:
            try:
                assert proc.stdin is not None
                proc.stdin.write(b"quit\n")
                proc.stdin.close()
            except OSError:
                pass
            for sig in (None, signal.SIGTERM, signal.SIGKILL):
                if sig is not None:
                    try:
                        os.killpg(proc.pid, sig)
                    except ProcessLookupError:
                        break
                try:
                    proc.wait(timeout=5)
                    break
                except subprocess.TimeoutExpired:
                    continue
        elif proc.stdin is not None:
            proc.stdin.close()
        if self._link is not None:
            self._link.close()
        if self._own_dir:
            shutil.rmtree(self.top, ignore_errors=True)

    def __enter__(self) -> "SimKiosk":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def alive(self) -> bool:
        return self._proc.poll() is None

    # -- the panel --------------------------------------------------------------------

    def _api(self, path: str, form: Optional[Mapping[str, str]] = None) -> Any:
        if self._link is None or self._closed:
            raise SimError("the simulated kiosk is not running")
        link: _PanelLink = self._link
        method = "GET" if form is None else "POST"

        def exchange() -> Any:
            return link.request(method, path, form)

        return link.call(exchange)

    def _control(self, path: str, form: Mapping[str, str]) -> str:
        said = self._api(path, form).get("said", "")
        return str(said)

    def state(self, fresh: bool = False) -> Dict[str, Any]:
        """The devices and the ledger as the panel shows them (GET /state). The panel
        looks at the devices five times a second; fresh=True first waits out one such
        look (0.45 s), so that what the devices just did is in it."""
        if fresh:
            time.sleep(FRESH)
        got = self._api("/state")
        if not isinstance(got, dict):
            raise SimError("the panel's state is not a JSON object")
        return got

    def _when(
        self, what: str, ready: Callable[[Dict[str, Any]], bool], act: Callable[[], Any],
        wait: float,
    ) -> PendingAction:
        # Runs in a thread the worker starts (so in the panel's namespace): looks at the
        # devices until `ready`, then acts once. Never acts twice, never after `wait`.
        if self._link is None or self._closed:
            raise SimError("the simulated kiosk is not running")
        link: _PanelLink = self._link
        fut: "Future[str]" = Future()

        def run() -> None:
            deadline = time.monotonic() + wait
            try:
                while True:
                    state = link.request("GET", "/state")
                    if ready(state):
                        fut.set_result(str(act().get("said", "")))
                        return
                    if time.monotonic() > deadline or self._closed:
                        raise SimError(f"{what}: the device was not ready within {wait} s")
                    time.sleep(POLL)
            except BaseException as e:
                fut.set_exception(e)

        link.call(lambda: threading.Thread(target=run, name="velto-sim-customer",
                                           daemon=True).start())
        return PendingAction(what, fut)

    # -- customers ---------------------------------------------------------------------

    def insert_note(
        self, value: Union[int, str], wait: Optional[float] = None
    ) -> Union[str, PendingAction]:
        """Inserts a note (100, 200, 500, 1000, or "bad"). The cash machine stacks NT$100
        notes only and gives the others back. wait=None: now (with intake off the reader
        pushes it back), giving the panel's account; wait=S: when the intake is on, within
        S seconds, giving a PendingAction at once."""
        form = {"value": str(value)}
        if wait is None:
            return self._control("/api/note", form)
        return self._when(
            f"note {value}",
            lambda s: bool(s.get("bill", {}).get("enabled")),
            lambda: self._link_request("/api/note", form),
            wait,
        )

    def insert_coin(
        self, value: Union[int, str], count: int = 1, wait: Optional[float] = None
    ) -> Union[str, PendingAction]:
        """Drops `count` coins (1, 5, 10, 50, or "bad"). wait as for insert_note; with
        wait the coins are dropped one after the other once intake is on."""
        if not 1 <= count <= 100:
            raise ValueError("count is 1 to 100")
        form = {"value": str(value)}
        if wait is None:
            return [self._control("/api/coin", form) for _ in range(count)][-1]

        def drop() -> Dict[str, Any]:
            said: Dict[str, Any] = {}
            for _ in range(count):
                said = self._link_request("/api/coin", form)
            return said

        return self._when(
            f"{count} coin(s) of {value}",
            lambda s: bool(s.get("coin", {}).get("enabled")),
            drop,
            wait,
        )

    def _link_request(self, path: str, form: Mapping[str, str]) -> Dict[str, Any]:
        link = self._link
        if link is None:
            raise SimError("the simulated kiosk is not running")
        got = link.request("POST", path, form)
        return got if isinstance(got, dict) else {}

    def show_qr(self, text: str) -> str:
        """Holds a QR code up to the scanner; it is read once the kiosk scans."""
        return self._control("/api/qr", {"text": text})

    def _card(self, form: Mapping[str, str], what: str, wait: float) -> PendingAction:
        return self._when(
            what,
            lambda s: bool(s.get("card", {}).get("waiting")),
            lambda: self._link_request("/api/card", form),
            wait,
        )

    def card_approve(self, wait: float = 60.0) -> PendingAction:
        """Taps a card that the terminal approves, as soon as a payment asks for a card
        (within `wait` seconds). Returns at once; the PendingAction tells how it went."""
        return self._card({"action": "approve"}, "card approve", wait)

    def card_decline(self, code: str = "0051", wait: float = 60.0) -> PendingAction:
        """Taps a card that the terminal declines with `code` (4 digits, not 0000)."""
        return self._card({"action": "decline", "code": code}, f"card decline {code}", wait)

    def card_timeout(self, wait: float = 60.0) -> PendingAction:
        """Lets the waiting card payment time out at the terminal."""
        return self._card({"action": "timeout"}, "card timeout", wait)

    def take_coins(self) -> Dict[int, int]:
        """Takes everything from the coin tray: coin value -> count (0 for bad coins).
        Call it once the payout has ended (it reads the tray as the panel last saw it,
        waiting 0.45 s for that)."""
        tray = self.state(fresh=True).get("tray", [])
        self._control("/api/tray", {})
        taken: Dict[int, int] = {}
        for v in tray:
            taken[int(v)] = taken.get(int(v), 0) + 1
        return taken

    # -- outputs -------------------------------------------------------------------------

    def _kept(self, kind: str, at_least: int, timeout: float) -> List[Any]:
        if self._events is None:
            return []
        ev: _EventLog = self._events
        mark = self._marks.get(kind, 0)
        ev.wait(lambda: len(ev.since(kind, mark)) >= at_least, timeout)
        return ev.since(kind, mark)

    def pages(self, at_least: int = 0, timeout: float = 10.0) -> List[Page]:
        """The pages printed since the last reset, each drawn as a PNG (fetched from the
        panel) with its decoded QR and bar codes. Waits up to `timeout` seconds for
        `at_least` pages (the panel looks at the printer five times a second)."""
        out: List[Page] = []
        for ev in self._kept("page", at_least, timeout):
            n = int(ev["n"])
            png = self._pages_dir / f"page-{n}.png"
            if not png.exists():
                data = self._api(f"/pages/{n}.png")
                png.write_bytes(bytes(data))
            codes = [str(c["text"]) for c in ev.get("codes", [])]
            out.append(Page(n=n, png=png, codes=codes, text=str(ev.get("text", ""))))
        return out

    def pms_reports(self, containing: Optional[str] = None, timeout: float = 0.0) -> List[str]:
        """The reports the PMS listeners received since the last reset, oldest first
        (as root the kiosk board's own PMS too; without, only the cash machine's). With
        `containing`, waits up to `timeout` seconds for a report that contains it."""
        def texts() -> List[str]:
            ev = self._events
            if ev is None:
                return []
            return [str(e.get("text", "")) for e in ev.since("pms", self._marks.get("pms", 0))]

        if containing is not None and self._events is not None:
            want: str = containing
            self._events.wait(lambda: any(want in t for t in texts()), timeout)
        return texts()

    def ledger(self) -> Dict[str, Any]:
        """The money ledger from the devices' side: taken_in (stacked notes and coins
        taken), credited (None: the panel does not see your host's credits),
        late_reported, paid_out (by the hoppers), change_peer_paid; and per device what
        it holds ("hoppers": coins and paid_out each, "bill", "coin")."""
        s = self.state()
        led = dict(s.get("ledger", {}))
        led["hoppers"] = {h["value"]: {"coins": h["coins"], "paid_out": h["paid_out"]}
                          for h in s.get("hoppers", [])}
        led["bill"] = s.get("bill", {})
        led["coin"] = s.get("coin", {})
        return led

    # -- faults --------------------------------------------------------------------------

    def fault(self, name: str, device: Optional[str] = None, **args: Union[int, str]) -> str:
        """Sets a fault as the front panel names it, on one of its devices (hopper50,
        hopper10, hopper5, hopper1, bill, coin, edc, printer, qr, change-peer):
        "jam" (a hopper; coins=k: its next payout stops after k coins), "silent" (a
        hopper, the coin acceptor or the QR scanner answer nothing), "hangup" (the line
        hangs up for the rest of the run), "late-change" (the change peer answers its
        next request after 3 s), "clear" (answers again; on a hopper also calls off a
        jam not met yet). Raises SimError when the panel
        refuses it."""
        if device is None:
            if name != "late-change":
                raise SimError(f"fault {name!r} needs a device")
            device = "change-peer"
        form = {"device": device, "kind": name}
        form.update({k: str(v) for k, v in args.items()})
        return self._control("/api/fault", form)

    def reset(self) -> List[str]:
        """Between tests: the tray emptied, the silences cleared and jams not met yet
        called off (each hopper, the coin acceptor and the QR scanner get the panel's
        "clear"), and pages and PMS reports counted from here. Gives the faults that
        stay (a hung-up line stays so for the run). Takes about a second."""
        for device in CLEARABLE:
            self.fault("clear", device)
        self._control("/api/tray", {})
        state = self.state(fresh=True)
        stays = [f"{d}: {what}" for d, what in state.get("faults", {}).items()]
        ev = self._events
        if ev is not None:
            with ev.lock:
                for kind in ("page", "pms", "file", "account", "log", "upload"):
                    self._marks[kind] = ev.counts.get(kind, 0)
        return stays


def wait_until(pred: Callable[[], bool], timeout: float, poll: float = POLL) -> bool:
    """Polls `pred` on the monotonic clock until it holds or `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while True:
        if pred():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(poll)

