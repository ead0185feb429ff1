"""The plain values the package hands back: devices, start-up and status reports, card
results, change, invoices and order tickets."""

from __future__ import annotations

import enum
from dataclasses import dataclass
from typing import Optional


class Device(enum.IntEnum):
    """The kiosk's nine devices, numbered as in config.ini."""

    HOPPER50 = 0
    HOPPER10 = 1
    HOPPER5 = 2
    HOPPER1 = 3
    BILL = 4
    COIN = 5
    CARD = 6
    PRINTER = 7
    QRCODE = 8


# The hoppers' coin values, largest first, by hopper id (ruva_return_n_changes).
HOPPER_COINS: tuple[tuple[Device, int], ...] = (
    (Device.HOPPER50, 50),
    (Device.HOPPER10, 10),
    (Device.HOPPER5, 5),
    (Device.HOPPER1, 1),
)

_STATE_WORDS = {0: "not started", 1: "disabled", 2: "ready", 3: "not ready"}


def state_word(state: int) -> str:
    """A device state number as a word: "not started", "disabled", "ready", "not ready"."""
    return _STATE_WORDS.get(state, "not started")


@dataclass(frozen=True)
class DeviceReport:
    """One device as start-up left it. state: "not started", "disabled", "ready" or
    "not ready"; text: for a device not ready, the failed step's log line (the text the
    PMS got), else ""."""

    device: Device
    state: str
    text: str


@dataclass(frozen=True)
class StartReport:
    """What a start-up found. result: the entry's result (Result.OK or
    Result.NOT_READY when returned; a start-up error's code in StartError.report);
    reason: why start-up could not run, or which devices are not ready ("" when all
    are)."""

    result: int
    reason: str
    devices: dict[Device, DeviceReport]

    def ready(self, device: Device) -> bool:
        """True when the device is ready."""
        report = self.devices.get(device)
        return report is not None and report.state == "ready"

    @property
    def not_ready(self) -> list[Device]:
        """The devices start-up left not ready (disabled ones are not listed)."""
        return [d for d, r in sorted(self.devices.items()) if r.state == "not ready"]


@dataclass(frozen=True)
class DeviceStatus:
    """A snapshot of one device (ruva_device_status). A value the device was not asked,
    or did not give, is None.

    busy: an entry was using the device's line, nothing was asked (ask again later);
    answered: the device was asked and answered; hopper_ready, hopper_error_code (0 none,
    1 to 255 the hopper's error), hopper_coins_owed (coins of the last payout that did not
    come out): hoppers only; intake (True on, False off): the acceptors;
    status_byte: the bill acceptor's status answer."""

    device: Device
    state: str
    text: str
    busy: bool
    answered: bool
    hopper_ready: Optional[bool]
    hopper_error_code: Optional[int]
    hopper_coins_owed: Optional[int]
    intake: Optional[bool]
    status_byte: Optional[int]


@dataclass(frozen=True)
class CardResult:
    """What became of a card payment. outcome: the entry's result (Result.OK approved);
    result_code: the terminal's result code ("0000" approved), "" when no answer of this
    payment's came; path: the file holding the approved answer, None when nothing was
    filed; filed: True when the answer was filed whole under path (an approved payment
    whose file could not be written is still approved: the card is charged)."""

    outcome: int
    result_code: str
    path: Optional[str]
    filed: bool


@dataclass(frozen=True)
class Change:
    """Change paid out. paid: coin value (50, 10, 5, 1) to the count of coins paid;
    total: NT$ paid; extra: the fifth value of the cash machine's answer, passed through
    (0 for change from the kiosk's own hoppers)."""

    paid: dict[int, int]
    total: int
    extra: int = 0


@dataclass(frozen=True)
class Invoice:
    """An e-invoice as ruva_print_invoice made it: its inputs and what it hands back.
    Times are compact times (yymmddhhmmss); buyer_id "" for a private buyer."""

    number: str
    invoice_time: str
    entry_time: str
    total: int
    buyer_id: str
    sales_amount: int
    tax_amount: int
    random_code: str
    barcode: str
    qr_left: str
    qr_right: str


@dataclass(frozen=True)
class OrderItem:
    """One line of an order ticket: the item's name (at most 49 bytes in Big5, 16 of
    them printed), its quantity and subtotal (NT$), and a note printed below it."""

    name: str
    quantity: int
    subtotal: int
    note: str = ""


@dataclass(frozen=True)
class OrderField:
    """A labelled text of an order ticket's head: printed as "<label>: <value>" (the
    heading as "<label>   <value>")."""

    label: str
    value: str


@dataclass(frozen=True)
class OrderAmount:
    """A labelled summary amount of an order ticket (NT$)."""

    label: str
    value: int


@dataclass(frozen=True)
class OrderColumns:
    """The item list's column headers."""

    item: str = "Item"
    quantity: str = "Qty"
    subtotal: str = "NT$"


@dataclass(frozen=True)
class OrderFooter:
    """The footer some tickets end with: two lines, the ordering site, then the
    surprise line in double size."""

    line1: str
    line2: str
    surprise: str


__all__ = [
    "Change",
    "CardResult",
    "Device",
    "DeviceReport",
    "DeviceStatus",
    "Invoice",
    "OrderAmount",
    "OrderColumns",
    "OrderField",
    "OrderFooter",
    "OrderItem",
    "StartReport",
]

