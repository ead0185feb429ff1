"""A tiny parking kiosk application on top of velto.Kiosk: the logic of its screens.

It takes a parking fee in cash (notes and coins until the fee is reached, then the
change from the kiosk's own hoppers) or by card, and shows "out of order" when the
kiosk cannot pay a customer what it owes them. test_kiosk_app.py tests it against the
simulated kiosk with the velto pytest fixtures.

Run against ``./run devices`` (after exporting the lines it prints)::

    python3 kiosk_app.py 135
"""

from __future__ import annotations

import dataclasses
import datetime
import pathlib
import sys
from typing import Callable, Dict, List, Optional

import velto

#: How long a customer has to put the money in.
CASH_WAIT = 120.0


@dataclasses.dataclass
class CashSale:
    fee: int
    paid: int  #: NT$ the kiosk was given (all of it, also money that came after the end)
    change: Dict[int, int]  #: coins paid out: coin value -> count
    owed: int  #: NT$ the kiosk still owes the customer (0 when all is well)

    @property
    def complete(self) -> bool:
        return self.paid >= self.fee and self.owed == 0


@dataclasses.dataclass
class CardSale:
    fee: int
    approved: bool
    code: str  #: the terminal's result code ("0000" approved; "" when it did not answer)
    receipt: Optional[str]  #: the card result file of an approved payment


@dataclasses.dataclass
class Receipt:
    invoice: velto.Invoice  #: the e-invoice as printed
    xml: pathlib.Path  #: its XML message file
    order_printed: bool  #: whether the order ticket came out


class KioskApp:
    """The application's logic. `show` puts a line on the customer's screen (print by
    default); `screen` keeps every line shown."""

    def __init__(self, kiosk: velto.Kiosk, show: Callable[[str], None] = print) -> None:
        self.kiosk = kiosk
        self._show = show
        self.screen: List[str] = []
        self.out_of_order: Optional[str] = None

    def show(self, line: str) -> None:
        self.screen.append(line)
        self._show(line)

    def fail(self, why: str) -> None:
        """Out of order: the kiosk takes no more customers until a technician comes."""
        self.out_of_order = why
        self.show(f"OUT OF ORDER: {why}")
        self.kiosk.log(f"kiosk app: out of order: {why}")

    def pay_cash(self, fee: int, wait: float = CASH_WAIT) -> CashSale:
        """Takes `fee` in cash and pays the change. Blocks until the fee is in or `wait`
        seconds pass, plus the payout (up to about 50 s per hopper). Money given short of
        the fee is paid back as change."""
        if self.out_of_order:
            raise RuntimeError(f"out of order: {self.out_of_order}")
        self.show(f"please pay NT${fee}")
        with self.kiosk.cash_payment() as payment:
            for _ in payment.amounts(until=fee, timeout=wait):
                self.show(f"paid NT${payment.total} of NT${fee}")
        # The total also holds money that arrived as the intake closed: it is the
        # customer's too.
        paid = payment.total
        if paid < fee:
            self.show(f"not enough money: NT${paid} is given back")
            due = paid
        else:
            due = paid - fee
            self.kiosk.send_pms_payment()
        sale = CashSale(fee=fee, paid=paid, change={}, owed=0)
        if due > 0:
            try:
                change = self.kiosk.pay_change(due)
                sale.change = dict(change.paid)
                self.show(f"please take your change: NT${change.total}")
            except velto.ChangeError as e:
                sale.change = dict(e.paid)
                sale.owed = e.owed
                self.fail(f"change not paid in full: NT${e.owed} owed to the customer")
        if sale.complete:
            self.show("thank you")
        return sale

    def pay_card(self, fee: int, ticket: str) -> CardSale:
        """Takes `fee` by card for parking ticket `ticket` (the name of its result file).
        Blocks up to about 36 s (the terminal's 30 s wait for the card)."""
        if self.out_of_order:
            raise RuntimeError(f"out of order: {self.out_of_order}")
        self.show(f"please tap your card: NT${fee}")
        try:
            r = self.kiosk.card_payment(fee, ticket)
        except velto.CardDeclined as e:
            self.show(f"card declined (code {e.result.result_code}): please use another card")
            return CardSale(fee, False, e.result.result_code, None)
        except velto.CardTimedOut as e:
            self.show("no card was tapped: please try again")
            return CardSale(fee, False, e.result.result_code, None)
        except (velto.CardLinkError, velto.NotReadyError) as e:
            self.show("card payment is not available: please pay in cash")
            self.kiosk.log(f"kiosk app: card payment not available: {e}")
            return CardSale(fee, False, "", None)
        self.show("card approved: thank you")
        return CardSale(fee, True, r.result_code, r.path)

    def receipt(
        self, number: str, fee: int, paid: int, change: int, entered: datetime.datetime
    ) -> Receipt:
        """After a payment: the e-invoice proof copy, its XML file and the order ticket.
        A printer out of order still leaves the XML file (the invoice is valid without its
        paper copy). Blocks for the printing, a few seconds."""
        now = datetime.datetime.now()
        try:
            invoice = self.kiosk.print_invoice(number, fee, entry_time=entered, invoice_time=now)
        except velto.InvoiceError as e:
            self.show("the receipt printer is out of order: your e-invoice is filed")
            invoice = e.invoice
        xml = self.kiosk.generate_xml(invoice)
        try:
            self.kiosk.print_order(
                [velto.OrderItem("Parking", quantity=1, subtotal=fee)],
                heading=velto.OrderField("停車場", " Velto"),
                order=velto.OrderField("Order ", number[-4:]),
                date=velto.OrderField("Date ", now.strftime("%Y-%m-%d")),
                time=velto.OrderField("Time ", now.strftime("%H:%M:%S")),
                amounts=[
                    velto.OrderAmount("Fee", fee),
                    velto.OrderAmount("Paid", paid),
                    velto.OrderAmount("Change", change),
                ],
            )
            printed = True
        except velto.VeltoError as e:
            self.kiosk.log(f"kiosk app: order ticket not printed: {e}")
            printed = False
        return Receipt(invoice, xml, printed)


def main(argv: List[str]) -> int:
    fee = int(argv[1]) if len(argv) > 1 else 135
    kiosk = velto.Kiosk()
    report = kiosk.start()
    for device in report.not_ready:
        print(f"not ready: {device.name}")
    app = KioskApp(kiosk)
    sale = app.pay_cash(fee)
    return 0 if sale.complete else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
