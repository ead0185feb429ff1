"""Tests of kiosk_app.py against the simulated kiosk, with the velto pytest fixtures.

    pytest python/examples          (as root: the kiosk's board gets a LAN of its own)

The test plays the customer: money and cards are handed to the devices in the
background (``wait=``: when the acceptor's intake is on, when the terminal asks for a
card) while the application's call blocks, as at a real kiosk. Each test checks the
money from the devices' side too: what the hoppers put in the tray is what the
application was told.
"""

from __future__ import annotations

import datetime
import os
from typing import List, Tuple

import pytest

import velto
from velto.sim import SimKiosk

from kiosk_app import KioskApp


# The session's kiosk starts with the NT$1 hopper silent (cleared right after): start-up
# finds it not ready, and the application still takes cash and cards. (Overrides the
# plugin's default for the session when this module starts the kiosk first.)
@pytest.fixture(scope="session")
def velto_start_faults() -> List[Tuple[str, str]]:
    return [("silent", "hopper1")]


def quiet(_: str) -> None:
    pass


def coins_value(coins: dict[int, int]) -> int:
    return sum(value * count for value, count in coins.items())


def test_start_up_survives_a_silent_hopper(velto_start_report: velto.StartReport) -> None:
    assert velto_start_report.not_ready == [velto.Device.HOPPER1]
    for device in (velto.Device.HOPPER10, velto.Device.HOPPER5, velto.Device.CARD):
        assert velto_start_report.ready(device)


def test_cash_payment_with_change(velto_kiosk: velto.Kiosk, velto_sim: SimKiosk) -> None:
    app = KioskApp(velto_kiosk, show=quiet)
    before = velto_sim.ledger()["taken_in"]
    note = velto_sim.insert_note(100, wait=60)
    coin = velto_sim.insert_coin(50, wait=60)
    sale = app.pay_cash(135, wait=60)
    assert isinstance(note, velto.sim.PendingAction) and isinstance(coin, velto.sim.PendingAction)
    note.result(5)
    coin.result(5)

    assert (sale.paid, sale.change, sale.owed) == (150, {10: 1, 5: 1}, 0)
    assert sale.complete and app.out_of_order is None
    assert app.screen[-2:] == ["please take your change: NT$15", "thank you"]
    # The devices' side: the acceptors took NT$150, the tray holds the NT$15.
    assert velto_sim.ledger()["taken_in"] - before == 150
    assert velto_sim.take_coins() == {10: 1, 5: 1}
    if velto_sim.netns_pid is not None:  # the kiosk's PMS is heard on its own board
        assert velto_sim.pms_reports(containing="'flag':'payment'", timeout=5)


@pytest.mark.parametrize(
    "tap, approved, code",
    [("approve", True, "0000"), ("decline 5102", False, "5102")],
)
def test_card_payment(
    velto_kiosk: velto.Kiosk, velto_sim: SimKiosk, tap: str, approved: bool, code: str
) -> None:
    app = KioskApp(velto_kiosk, show=quiet)
    card = velto_sim.card_approve(wait=60) if tap == "approve" else velto_sim.card_decline(code)
    sale = app.pay_card(80, "PARK0042")
    card.result(5)

    assert (sale.approved, sale.code) == (approved, code)
    if approved:
        assert sale.receipt is not None and os.path.isfile(sale.receipt)
        assert app.screen[-1] == "card approved: thank you"
    else:
        assert sale.receipt is None
        assert app.screen[-1] == f"card declined (code {code}): please use another card"
    assert app.out_of_order is None


def test_jammed_hopper_puts_the_kiosk_out_of_order(
    velto_kiosk: velto.Kiosk, velto_sim: SimKiosk
) -> None:
    app = KioskApp(velto_kiosk, show=quiet)
    # NT$20 of change from the NT$10 hopper, which jams after its first coin.
    velto_sim.fault("jam", "hopper10", coins=1)
    note = velto_sim.insert_note(100, wait=60)
    sale = app.pay_cash(80, wait=60)
    assert isinstance(note, velto.sim.PendingAction)
    note.result(5)

    assert sale.paid == 100 and sale.owed > 0
    assert app.out_of_order is not None and str(sale.owed) in app.out_of_order
    # What the customer holds is what the application was told, and the rest is owed.
    tray = velto_sim.take_coins()
    assert tray == sale.change
    assert coins_value(tray) + sale.owed == 20
    if velto_sim.netns_pid is not None:
        assert velto_sim.pms_reports(containing="ruva_return_n_changes", timeout=5)
    with pytest.raises(RuntimeError, match="out of order"):
        app.pay_cash(80)


def test_receipt_invoice_xml_and_order_ticket(velto_kiosk: velto.Kiosk, velto_sim: SimKiosk) -> None:
    app = KioskApp(velto_kiosk, show=quiet)
    entered = datetime.datetime.now() - datetime.timedelta(hours=2)
    r = app.receipt("AB12345678", 135, 150, 15, entered)

    # The invoice's codes, read back from the printed page, are the ones it handed back.
    pages = velto_sim.pages(at_least=2)
    assert len(pages) == 2 and r.order_printed
    invoice_page, order_page = pages
    assert r.invoice.barcode in invoice_page.codes
    assert r.invoice.qr_left in invoice_page.codes
    assert r.invoice.random_code in invoice_page.text
    assert "Parking" in order_page.text and "Velto" in order_page.text
    # The XML file carries the same invoice.
    xml = r.xml.read_text(encoding="utf-8")
    assert r.xml.name == "C0401-AB12345678.xml"
    assert "AB12345678" in xml and r.invoice.random_code in xml
