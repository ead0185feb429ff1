"""The cash machine (APM role): the service that answers the kiosk's cash commands."""

from __future__ import annotations

import signal
import threading
import types
from typing import Any, Optional

from . import _lib
from .kiosk import run_start
from .values import StartReport


class CashMachine:
    """The cash machine's side of the library (APM role). Its service loop cannot be
    stopped once it runs: it answers commands until the process ends. serve() hands it a
    thread of its own and waits for SIGTERM, SIGINT or stop(); the host ends the process
    after serve() returns."""

    def __init__(self) -> None:
        _lib.load()
        self.report: Optional[StartReport] = None
        self._stop = threading.Event()
        self._thread: Optional[threading.Thread] = None

    def start(self) -> StartReport:
        """Starts the library in the cash machine role and its devices
        (ruva_start_apm_api): as Kiosk.start, the QR scanner reported disabled. Raises
        StartError when start-up could not run. Blocks about 14 s when every device
        answers."""
        self.report = run_start("ruva_start_apm_api", _lib.lib().ruva_start_apm_api)
        return self.report

    def serve(self) -> None:
        """Runs the service loop (ruva_process_shared_apm) on a daemon thread of its own
        and blocks until SIGTERM or SIGINT arrives (handlers are installed for the time
        of the call when it runs on the main thread, and the earlier ones put back) or
        stop() is called. The loop goes on answering until the process ends: end it soon
        after serve() returns (return from main, sys.exit). Call once, after start()."""
        if self.report is None:
            raise RuntimeError("CashMachine.serve: call start() first")
        if self._thread is not None:
            raise RuntimeError("CashMachine.serve: the service loop runs already")
        self._thread = threading.Thread(
            target=_lib.lib().ruva_process_shared_apm, name="velto-apm", daemon=True
        )
        previous: dict[signal.Signals, Any] = {}
        if threading.current_thread() is threading.main_thread():

            def on_signal(signum: int, frame: Optional[types.FrameType]) -> None:
                self._stop.set()

            for sig in (signal.SIGTERM, signal.SIGINT):
                previous[sig] = signal.signal(sig, on_signal)
        try:
            self._thread.start()
            # Wake now and then so that the signal handlers run promptly.
            while not self._stop.wait(0.5):
                pass
        finally:
            for sig, handler in previous.items():
                signal.signal(sig, handler)

    def stop(self) -> None:
        """Makes serve() return (any thread, also from a signal handler)."""
        self._stop.set()
