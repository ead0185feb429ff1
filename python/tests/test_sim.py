"""The simulated kiosk's controller (velto.sim) and the fixtures, against the real
``velto-kiosk panel`` and the library. Needs the pytest plugin (installed, or
``-p velto.pytest_plugin``)."""

from __future__ import annotations

import datetime
from typing import Callable

import pytest

import velto
from velto.sim import SimError, SimKiosk


def test_printed_invoice_reads_back_with_its_codes(
    velto_kiosk: velto.Kiosk, velto_sim: SimKiosk
) -> None:
    invoice = velto_kiosk.print_invoice(
        "AB12345678", 135, entry_time=datetime.datetime.now() - datetime.timedelta(hours=1)
    )
    pages = velto_sim.pages(at_least=1)
    assert len(pages) == 1  # counted from this test's start
    page = pages[0]
    assert page.png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert invoice.barcode in page.codes
    assert invoice.qr_left in page.codes
    assert invoice.random_code in page.text


@pytest.mark.parametrize(
    "control, reason",
    [
        (lambda s: s.insert_note(300), "no such note"),
        (lambda s: s.insert_coin(2), "no such coin"),
        (lambda s: s.show_qr(""), "1 to 200 characters"),
        (lambda s: s.show_qr("line\nbreak"), "printable"),
        (lambda s: s.fault("jam", "bill"), "only a hopper jams"),
        (lambda s: s.fault("jam", "hopper10", coins=1001), "coins is a number"),
        (lambda s: s.fault("silent", "printer"), "cannot be made silent"),
        (lambda s: s.fault("melt", "hopper10"), "no such fault"),
        (lambda s: s.fault("silent", "hopper9"), "no such device"),
    ],
)
def test_refused_controls_say_why_and_change_nothing(
    velto_sim: SimKiosk, control: Callable[[SimKiosk], object], reason: str
) -> None:
    before = velto_sim.state(fresh=True)
    with pytest.raises(SimError, match=reason) as refused:
        control(velto_sim)
    assert refused.value.status == 400
    after = velto_sim.state(fresh=True)
    assert (after["faults"], after["ledger"], after["tray"]) == (
        before["faults"],
        before["ledger"],
        before["tray"],
    )


def test_card_tap_without_a_payment_waits_then_gives_up(velto_sim: SimKiosk) -> None:
    requests = velto_sim.state()["card"]["requests"]
    tap = velto_sim.card_approve(wait=0.5)
    with pytest.raises(SimError, match="not ready within"):
        tap.result(10)
    assert velto_sim.state(fresh=True)["card"]["requests"] == requests


def test_reset_clears_faults_and_takes_the_tray(velto_sim: SimKiosk) -> None:
    velto_sim.fault("silent", "hopper50")
    velto_sim.insert_coin(5)  # intake off: it falls to the tray
    state = velto_sim.state(fresh=True)
    assert state["faults"].get("hopper50") == "silent" and state["tray"]
    assert velto_sim.reset() == []
    state = velto_sim.state(fresh=True)
    assert "hopper50" not in state["faults"] and state["tray"] == []


def test_a_jam_cleared_before_its_payout_is_called_off(
    velto_kiosk: velto.Kiosk, velto_sim: SimKiosk
) -> None:
    # A jam armed in one test and never met must not hit the next test's payout.
    velto_sim.fault("jam", "hopper10", coins=0)
    velto_sim.reset()
    change = velto_kiosk.pay_change(20)
    assert change.paid == {10: 2} and change.total == 20
    assert velto_sim.take_coins() == {10: 2}
