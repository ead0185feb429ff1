"""kiosk_flow.py, the whole story of the demo's kiosk application, run end to end as its
own process against a simulated kiosk of its own, with this test as the customer.

    pytest python/examples/test_kiosk_flow.py      (as root: the kiosk gets its own LAN)

The flow starts the library itself (the library starts once per process), so it runs in
a child process on devices that no other test holds.
"""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
from typing import List

import pytest

from velto.sim import SimKiosk

FLOW = pathlib.Path(__file__).resolve().parent / "kiosk_flow.py"


def test_the_demo_story_end_to_end() -> None:
    if os.geteuid() != 0:
        pytest.skip("needs root: the flow's kiosk runs on a LAN of its own (network namespace)")
    with SimKiosk() as sim:
        assert sim.netns_pid is not None
        env = dict(os.environ)
        env.update(sim.env)
        package = str(pathlib.Path(__file__).resolve().parent.parent)
        env["PYTHONPATH"] = package + os.pathsep + env.get("PYTHONPATH", "")
        flow = subprocess.Popen(
            ["nsenter", "-t", str(sim.netns_pid), "-n", "--", sys.executable, str(FLOW)],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        out: List[str] = []
        assert flow.stdout is not None
        try:
            # The customer answers each prompt of the kiosk's screen.
            for line in flow.stdout:
                out.append(line.rstrip("\n"))
                if line.startswith("show the parking ticket"):
                    sim.show_qr("PARK-2026-0042")
                elif line.startswith("fee NT$135, cash please"):
                    sim.insert_note(100, wait=60)
                    sim.insert_coin(10, wait=60)
                    sim.insert_coin(50, wait=60)
                elif line.startswith("second car"):
                    sim.card_approve(wait=60)
            status = flow.wait(timeout=60)
        finally:
            if flow.poll() is None:
                flow.kill()
                flow.wait()
        text = "\n".join(out)
        assert status == 0, text
        assert "ticket: PARK-2026-0042" in out, text
        assert any(line.startswith("change NT$25:") for line in out), text
        assert "order ticket printed" in out, text
        assert any(line.startswith("card approved, result file ") for line in out), text
        # What the devices saw: NT$160 taken in, the NT$25 of change in the tray, the
        # e-invoice and the order ticket printed.
        assert sim.ledger()["taken_in"] == 160
        coins = sim.take_coins()
        assert sum(value * count for value, count in coins.items()) == 25
        assert len(sim.pages(at_least=2)) >= 2
