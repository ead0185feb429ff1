"""The kiosk application's side of the library (main role)."""

from __future__ import annotations

import ctypes
import datetime as _dt
import math
import os
import pathlib
import re
import time
import types
from typing import Callable, Iterator, Optional, Sequence

from . import _lib
from .errors import (
    CardDeclined,
    CardError,
    CardLinkError,
    CardRefused,
    CardTimedOut,
    ChangeError,
    ChangeUnknownError,
    InvoiceError,
    NotReadyError,
    Result,
    StartError,
    VeltoError,
)
from .text import big5_to_utf8, c_text, printer_text, utf8_to_big5
from .values import (
    HOPPER_COINS,
    CardResult,
    Change,
    Device,
    DeviceReport,
    DeviceStatus,
    Invoice,
    OrderAmount,
    OrderColumns,
    OrderField,
    OrderFooter,
    OrderItem,
    StartReport,
    state_word,
)

C_INT_MAX = 2**31 - 1
# A hopper pays at most ten coins per payout command.
MAX_COINS_PER_PAYOUT = 10
# The longest text of a PMS message the report carries.
PMS_MESSAGE_MAX = 913
# The longest host line the log keeps.
HOST_LINE_MAX = 1000
# The card terminal's free text field.
CARD_TEXT_MAX = 150
# Amounts drained after a cash payment's disable, at most; what a runaway acceptor takes
# beyond them stays kept by the library and is reported to the PMS as late money at the
# next payment's start.
DRAIN_LIMIT = 100
# A print line of an order ticket holds 99 bytes.
ORDER_LINE_MAX = 99
ORDER_ROW_MAX = _lib.ORDER_ROW_SIZE - 1


def check_int(value: int, what: str, low: int = 0, high: int = C_INT_MAX) -> int:
    """value when it is an int within [low, high]; TypeError / ValueError otherwise."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what}: an int is needed, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{what}: {value} is outside {low}..{high}")
    return value


def fail(entry: str, code: int) -> VeltoError:
    """The exception for a failed entry's result."""
    if code == Result.NOT_READY:
        return NotReadyError(entry, code)
    return VeltoError(entry, code)


def check(entry: str, code: int) -> None:
    """Raises the entry's failure unless code is OK."""
    if code != Result.OK:
        raise fail(entry, code)


def start_report(raw: _lib.StartReportC) -> StartReport:
    devices = {
        d: DeviceReport(d, state_word(raw.device[d].state), _lib.text(raw.device[d].text))
        for d in Device
    }
    return StartReport(int(raw.result), _lib.text(raw.reason), devices)


def run_start(entry: str, fn: Callable[..., int]) -> StartReport:
    raw = _lib.StartReportC()
    code = int(fn(ctypes.byref(raw)))
    report = start_report(raw)
    if code not in (Result.OK, Result.NOT_READY):
        raise StartError(entry, code, report)
    return report


def data_root() -> pathlib.Path:
    """The library's data root: $VELTO_DATA_ROOT when set, else /lpr_data."""
    return pathlib.Path(os.environ.get("VELTO_DATA_ROOT") or "/lpr_data")


def compact_time(value: _dt.datetime | str, what: str) -> str:
    """A time as the library's compact time text, yymmddhhmmss."""
    if isinstance(value, _dt.datetime):
        return value.strftime("%y%m%d%H%M%S")
    if not isinstance(value, str) or not re.fullmatch(r"[0-9]{12}", value):
        raise ValueError(f"{what}: a datetime or twelve digits yymmddhhmmss, not {value!r}")
    return value


class CashPayment:
    """A cash payment on the cash machine's acceptors; see Kiosk.cash_payment.

    total: NT$ taken in so far, late amounts included; taken: each amount in the order
    it came; late: the amounts that came after the disable (drained on exit)."""

    def __init__(self, enable_timeout: float, disable_timeout: float, poll_interval: float) -> None:
        self.total = 0
        self.taken: list[int] = []
        self.late: list[int] = []
        self.disabled = False
        self._open = False
        self._enable_timeout = enable_timeout
        self._disable_timeout = disable_timeout
        self._poll_interval = poll_interval

    def _poll(self) -> int:
        amount = int(_lib.lib().ruva_paid_dollar())
        if amount < 0:
            raise VeltoError("ruva_paid_dollar", amount)
        if amount:
            self.total += amount
            self.taken.append(amount)
        return amount

    def amounts(
        self, until: Optional[int] = None, timeout: Optional[float] = None
    ) -> Iterator[int]:
        """Yields each amount (NT$) the acceptors take, polling ruva_paid_dollar; stops
        once the total reaches `until` or after `timeout` seconds (monotonic clock); with
        neither it goes on until the caller stops. Each poll blocks up to about 2 s;
        between empty polls it pauses poll_interval. An amount is in .total before it is
        yielded, so nothing is lost when the caller stops early."""
        if not self._open:
            raise RuntimeError("cash payment: amounts() only inside its with-block")
        if until is not None:
            check_int(until, "until")
        deadline = None if timeout is None else time.monotonic() + max(0.0, float(timeout))
        while True:
            if until is not None and self.total >= until:
                return
            if deadline is not None and time.monotonic() >= deadline:
                return
            amount = self._poll()
            if amount:
                yield amount
            elif self._poll_interval > 0:
                pause = self._poll_interval
                if deadline is not None:
                    pause = min(pause, max(0.0, deadline - time.monotonic()))
                time.sleep(pause)

    def __enter__(self) -> "CashPayment":
        lib = _lib.lib()
        deadline = time.monotonic() + self._enable_timeout
        while True:
            code = int(lib.ruva_enable_payment())
            if code == Result.OK:
                break
            if time.monotonic() >= deadline:
                raise fail("ruva_enable_payment", code)
            time.sleep(0.5)
        self._open = True
        return self

    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[types.TracebackType],
    ) -> None:
        lib = _lib.lib()
        self._open = False
        deadline = time.monotonic() + self._disable_timeout
        code = int(lib.ruva_disable_payment())
        # Switching intake off moves no money: ask again until it is confirmed, so that
        # the acceptors do not take money that belongs to no customer.
        while code != Result.OK and time.monotonic() < deadline:
            time.sleep(0.5)
            code = int(lib.ruva_disable_payment())
        self.disabled = code == Result.OK
        # A note or coin inserted at the last moment is reported after the disable.
        for _ in range(DRAIN_LIMIT):
            amount = self._poll()
            if amount == 0:
                break
            self.late.append(amount)
        if not self.disabled:
            error = fail("ruva_disable_payment", code)
            if exc is not None:
                # Leave the block's own exception in charge, with the disable's failure
                # attached to it.
                add_note = getattr(exc, "add_note", None)
                if add_note is not None:
                    add_note(f"and then: {error} (the acceptors may still take money)")
                else:
                    exc.__context__ = error
                return
            raise error


class Kiosk:
    """The kiosk application's library (main role). The library starts once per process;
    its entries expect one call at a time per device."""

    def __init__(self) -> None:
        _lib.load()
        self.report: Optional[StartReport] = None

    # -- start-up ---------------------------------------------------------------------

    def start(self) -> StartReport:
        """Starts the library and every device config.ini enables (ruva_start_api).
        Returns the report also when some devices are not ready (their entries then
        raise NotReadyError); never ends the interpreter. Raises StartError for NO_CONFIG,
        BAD_SETTINGS, NO_UDP and ALREADY_STARTED (a second start in the process). Blocks
        about 10 s when every device answers, 10 s more per line that cannot be opened,
        about 18 s more per silent hopper."""
        self.report = run_start("ruva_start_api", _lib.lib().ruva_start_api)
        return self.report

    # -- QR code ----------------------------------------------------------------------

    def read_qr(self, timeout: float) -> Optional[str]:
        """Reads one QR code, waiting up to timeout seconds (rounded up to whole seconds)
        for the scanner; None when nothing was read. Raises NotReadyError when the
        scanner is out of order. Blocks about 1 s plus the wait. Bytes that are not UTF-8
        come back as surrogate escapes (code.encode("utf-8", "surrogateescape") gives
        them)."""
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
            raise TypeError("read_qr: timeout in seconds is needed")
        if not math.isfinite(timeout) or not 0 <= timeout <= 86400:
            raise ValueError(f"read_qr: timeout {timeout} is outside 0..86400 s")
        out = ctypes.create_string_buffer(_lib.QR_CODE_SIZE)
        code = int(_lib.lib().ruva_read_qrcode(int(math.ceil(timeout)), out))
        if code == Result.OK:
            return out.value.decode("utf-8", "surrogateescape")
        if code == Result.FAILED:
            return None
        raise fail("ruva_read_qrcode", code)

    # -- cash -------------------------------------------------------------------------

    def cash_payment(
        self, enable_timeout: float = 0.0, disable_timeout: float = 20.0, poll_interval: float = 0.2
    ) -> CashPayment:
        """A cash payment as a context manager: the cash machine's acceptors are switched
        on when the with-block starts (VeltoError when the cash machine does not confirm;
        with enable_timeout it is asked again until then), and off when it ends, after
        which the amounts still coming are drained into .total and .late.

            with kiosk.cash_payment() as pay:
                for amount in pay.amounts(until=fee, timeout=120):
                    show(pay.total)
            change = pay.total - fee

        Entry blocks up to about 2 s (plus enable_timeout); exit up to about 2 s per
        disable attempt within disable_timeout and 2 s per drained amount. A disable that
        is never confirmed raises VeltoError after the drain (or is added as a note to the
        exception leaving the block)."""
        return CashPayment(float(enable_timeout), float(disable_timeout), float(poll_interval))

    def pay_change(self, amount: int) -> Change:
        """Pays amount NT$ from the kiosk's own hoppers, largest coin first, at most ten
        coins a payout (ruva_return_n_changes). Stops at the first payout that fails and
        raises ChangeError with the coins paid so far (.paid), the NT$ still owed (.owed)
        and the failed hopper's coin value; nothing is asked again on its own (a hopper
        that did not confirm its start may have paid unseen). Blocks up to about 30 s for
        a hopper's readiness check and 15 s per payout (8 s more after a failure)."""
        check_int(amount, "pay_change: amount")
        lib = _lib.lib()
        paid: dict[int, int] = {}
        owed = amount
        for device, value in HOPPER_COINS:
            coins = owed // value
            while coins > 0:
                n = min(coins, MAX_COINS_PER_PAYOUT)
                out = ctypes.c_int(0)
                code = int(lib.ruva_return_n_changes(int(device), n, ctypes.byref(out)))
                got = out.value
                if got > 0:
                    paid[value] = paid.get(value, 0) + got
                    owed -= got * value
                if code != Result.OK or got != n:
                    raise ChangeError(
                        "ruva_return_n_changes",
                        code if code != Result.OK else Result.FAILED,
                        dict(paid),
                        owed,
                        value,
                        self._change_sentence(device, code, got, n),
                    )
                coins -= n
        return Change(paid, amount - owed)

    def _change_sentence(self, device: Device, code: int, got: int, asked: int) -> Optional[str]:
        if code == Result.OK:
            return f"The hopper confirmed the payout but {got} of {asked} coins were counted."
        if code == Result.CHANGE_UNKNOWN:
            return (
                "The hopper did not confirm the payout's start: coins may have come out "
                "unseen; do not pay again, an operator must count the hopper."
            )
        if code == Result.NOT_READY:
            # The same number says "stopped early" for a hopper that was ready.
            if self.report is None:
                return (
                    "The payout stopped early, or the hopper is out of order since start-up; "
                    "the coins it counted are in paid."
                )
            if self.report.ready(device):
                return "The hopper stopped the payout early; the coins it counted are in paid."
        return None

    def return_change(self, amount: int) -> Change:
        """Asks the cash machine to pay amount NT$ of change (ruva_return_change).
        Raises ChangeError when nothing was paid (the host may ask again) and
        ChangeUnknownError when the outcome is not known (coins may have been paid:
        never ask again on your own). Blocks up to about 5 s."""
        check_int(amount, "return_change: amount", 1)
        counts = [ctypes.c_int(0) for _ in range(5)]
        code = int(_lib.lib().ruva_return_change(amount, *[ctypes.byref(c) for c in counts]))
        if code == Result.CHANGE_UNKNOWN:
            raise ChangeUnknownError("ruva_return_change", code, amount)
        if code != Result.OK:
            raise ChangeError("ruva_return_change", code, {}, amount)
        paid = {v: c.value for (_, v), c in zip(HOPPER_COINS, counts) if c.value}
        return Change(paid, sum(v * n for v, n in paid.items()), counts[4].value)

    def empty_hopper(self, device: Device) -> int:
        """Empties one of the kiosk's hoppers for the operator (ruva_return_all_changes)
        and returns the coins paid out. Raises ChangeError (.paid holds the coins counted
        out, .owed 0) when the hopper did not report the end of the payout; NotReadyError
        for a hopper out of order. Blocks up to about 540 s."""
        dev = Device(device)
        values = dict(HOPPER_COINS)
        if dev not in values:
            raise ValueError(f"empty_hopper: {dev.name} is not a hopper")
        paid = ctypes.c_int(0)
        code = int(_lib.lib().ruva_return_all_changes(int(dev), ctypes.byref(paid)))
        if code == Result.NOT_READY:
            raise NotReadyError("ruva_return_all_changes", code)
        if code != Result.OK:
            coins = max(paid.value, 0)
            counted = {values[dev]: coins} if coins else {}
            raise ChangeError("ruva_return_all_changes", code, counted, 0, values[dev])
        return paid.value

    # -- card -------------------------------------------------------------------------

    def card_payment(self, amount: int, name: str, text: Optional[str] = None) -> CardResult:
        """A card payment of amount NT$ (ruva_card_payment, a card transaction). name
        names the result file (no "/", not starting with "."); text (at most 150
        printable ASCII characters) goes into the request. Returns the result when the
        terminal approved (the card is charged; .filed False when its file could not be
        written whole). Raises CardDeclined (.result.result_code), CardTimedOut,
        CardLinkError, CardRefused, or NotReadyError (terminal out of order). Blocks up
        to about 36 s."""
        check_int(amount, "card_payment: amount")
        raw_name = c_text(name, "card_payment: name")
        if not raw_name:
            raise ValueError("card_payment: name is empty (it names the result file)")
        raw_text = None
        if text is not None:
            raw_text = c_text(text, "card_payment: text")
            if len(raw_text) > CARD_TEXT_MAX or not all(32 <= b < 127 for b in raw_text):
                raise ValueError(
                    f"card_payment: text must be at most {CARD_TEXT_MAX} printable ASCII characters"
                )
        out = _lib.CardResultC()
        code = int(
            _lib.lib().ruva_card_payment(
                _lib.EPAY_TYPE_CARD, amount, raw_name, raw_text, ctypes.byref(out)
            )
        )
        path = _lib.text(out.path)
        result = CardResult(code, _lib.text(out.result_code), path or None, out.filed == 1)
        if code == Result.OK:
            return result
        kinds: dict[int, type[CardError]] = {
            Result.CARD_DECLINED: CardDeclined,
            Result.CARD_TIMED_OUT: CardTimedOut,
            Result.CARD_LINK_ERROR: CardLinkError,
            Result.CARD_REFUSED: CardRefused,
        }
        kind = kinds.get(code)
        if kind is not None:
            raise kind("ruva_card_payment", code, result)
        raise fail("ruva_card_payment", code)

    def void_card(self) -> None:
        """Voids the last card transaction (ruva_paid_void); VeltoError when the terminal
        did not acknowledge. Blocks up to about 6 s."""
        check("ruva_paid_void", int(_lib.lib().ruva_paid_void()))

    def settle(self, selector: int = 0) -> None:
        """Settles the terminal's transactions (ruva_settled; selector 0..99); VeltoError
        when it did not acknowledge. Blocks up to about 6 s."""
        check_int(selector, "settle: selector", 0, 99)
        check("ruva_settled", int(_lib.lib().ruva_settled(selector)))

    def terminate_card(self) -> None:
        """Ends the terminal's transaction in progress (ruva_paid_terminated); VeltoError
        when it did not acknowledge. Blocks up to about 6 s."""
        check("ruva_paid_terminated", int(_lib.lib().ruva_paid_terminated()))

    def reboot_card(self) -> None:
        """Reboots the card terminal (ruva_reboot); VeltoError when it did not
        acknowledge. Blocks up to about 6 s."""
        check("ruva_reboot", int(_lib.lib().ruva_reboot()))

    # -- printing ---------------------------------------------------------------------

    def print_invoice(
        self,
        number: str,
        total: int,
        *,
        entry_time: _dt.datetime | str,
        invoice_time: Optional[_dt.datetime | str] = None,
        buyer_id: str = "",
    ) -> Invoice:
        """Prints the e-invoice proof copy (ruva_print_invoice) and returns its values.
        number: two capital letters and eight digits; total: NT$, tax included;
        entry_time and invoice_time (default now): datetimes or compact times
        (yymmddhhmmss); buyer_id: "" for a private buyer or the buyer's 8-digit tax
        number. Raises ValueError for malformed inputs (nothing printed) and InvoiceError
        (.invoice holds the values all the same, .code FAILED or NOT_READY) when it was
        not printed. Blocks about 3 s (7 s for a business buyer)."""
        if not isinstance(number, str) or not re.fullmatch(r"[A-Z]{2}[0-9]{8}", number):
            raise ValueError(f"print_invoice: number {number!r} is not two letters and 8 digits")
        check_int(total, "print_invoice: total")
        if not isinstance(buyer_id, str) or not re.fullmatch(r"|[0-9]{8}", buyer_id):
            raise ValueError(f"print_invoice: buyer_id {buyer_id!r} is neither '' nor 8 digits")
        when = compact_time(
            invoice_time if invoice_time is not None else _dt.datetime.now(),
            "print_invoice: invoice_time",
        )
        entered = compact_time(entry_time, "print_invoice: entry_time")
        sales, tax = ctypes.c_int(0), ctypes.c_int(0)
        random_code = ctypes.create_string_buffer(_lib.RANDOM_CODE_SIZE)
        barcode = ctypes.create_string_buffer(_lib.BARCODE_SIZE)
        qr_left = ctypes.create_string_buffer(_lib.QR_LEFT_SIZE)
        qr_right = ctypes.create_string_buffer(_lib.QR_RIGHT_SIZE)
        code = int(
            _lib.lib().ruva_print_invoice(
                number.encode(),
                when.encode(),
                total,
                buyer_id.encode(),
                entered.encode(),
                ctypes.byref(sales),
                ctypes.byref(tax),
                random_code,
                barcode,
                qr_left,
                qr_right,
            )
        )
        invoice = Invoice(
            number=number,
            invoice_time=when,
            entry_time=entered,
            total=total,
            buyer_id=buyer_id,
            sales_amount=sales.value,
            tax_amount=tax.value,
            random_code=_lib.text(random_code.value),
            barcode=_lib.text(barcode.value),
            qr_left=_lib.text(qr_left.value),
            qr_right=_lib.text(qr_right.value),
        )
        if code != Result.OK:
            raise InvoiceError("ruva_print_invoice", code, invoice)
        return invoice

    def generate_xml(self, invoice: Invoice) -> pathlib.Path:
        """Writes the invoice's XML message file (ruva_generate_xml) and returns its
        path, <data root>/xml/C0401-<number>.xml (a file of that name is replaced).
        VeltoError when it was not written whole (nothing is left half-written). Blocks
        for the file's write."""
        check(
            "ruva_generate_xml",
            int(
                _lib.lib().ruva_generate_xml(
                    c_text(invoice.number, "generate_xml: number"),
                    c_text(invoice.random_code, "generate_xml: random_code"),
                    c_text(invoice.buyer_id, "generate_xml: buyer_id"),
                    check_int(invoice.total, "generate_xml: total"),
                )
            ),
        )
        return data_root() / "xml" / f"C0401-{invoice.number}.xml"

    def print_order(
        self,
        items: Sequence[OrderItem],
        *,
        heading: OrderField,
        order: OrderField,
        date: OrderField,
        time: OrderField,
        amounts: Sequence[OrderAmount],
        columns: OrderColumns = OrderColumns(),
        footer: Optional[OrderFooter] = None,
    ) -> None:
        """Prints an order ticket (ruva_print_order; with a footer
        ruva_print_order_with_surprise). Texts are converted to Big5 here; amounts are
        exactly three summary lines. Raises ValueError (nothing printed) for a text Big5
        cannot hold, an item name or note over 49 bytes in Big5, a head or summary text
        that cannot fit its 99-byte line, or not three amounts; VeltoError /
        NotReadyError when it was not printed. Blocks about 4 s."""
        if len(amounts) != 3:
            raise ValueError(f"print_order: three summary amounts are needed, not {len(amounts)}")
        count = len(items)
        check_int(count, "print_order: items")

        def txt(value: str, what: str) -> bytes:
            return printer_text(value, f"print_order: {what}", ORDER_LINE_MAX)

        rows = max(count, 1)  # the library refuses a missing array also for no items
        names = (_lib.Row50 * rows)()
        notes = (_lib.Row50 * rows)()
        quantities = (ctypes.c_int * rows)()
        subtotals = (ctypes.c_int * rows)()
        for i, item in enumerate(items):
            names[i].value = printer_text(item.name, f"print_order: item {i} name", ORDER_ROW_MAX)
            notes[i].value = printer_text(item.note, f"print_order: item {i} note", ORDER_ROW_MAX)
            quantities[i] = check_int(item.quantity, f"print_order: item {i} quantity")
            subtotals[i] = check_int(item.subtotal, f"print_order: item {i} subtotal", -C_INT_MAX)
        head = [
            b"",  # the spare text the entry takes and never prints
            txt(heading.value, "heading value"),
            txt(order.value, "order value"),
            txt(date.value, "date value"),
            txt(time.value, "time value"),
        ]
        values = [
            check_int(a.value, f"print_order: amount {i}", -C_INT_MAX)
            for i, a in enumerate(amounts)
        ]
        labels = [
            txt(heading.label, "heading label"),
            txt(order.label, "order label"),
            txt(date.label, "date label"),
            txt(time.label, "time label"),
            txt(columns.item, "item column"),
            txt(columns.quantity, "quantity column"),
            txt(columns.subtotal, "subtotal column"),
        ] + [txt(a.label, f"amount {i} label") for i, a in enumerate(amounts)]
        lib = _lib.lib()
        args = [*head, count, names, notes, quantities, subtotals, *values, *labels]
        if footer is None:
            check("ruva_print_order", int(lib.ruva_print_order(*args)))
        else:
            tail = [
                txt(footer.surprise, "footer surprise"),
                txt(footer.line2, "footer line2"),
                txt(footer.line1, "footer line1"),
            ]
            check(
                "ruva_print_order_with_surprise",
                int(lib.ruva_print_order_with_surprise(*args, *tail)),
            )

    def print_footer(self, footer: OrderFooter) -> None:
        """Prints a ticket holding only the footer (ruva_print_order_test). Raises as
        print_order. Blocks about 4 s."""
        surprise = printer_text(footer.surprise, "print_footer: surprise", ORDER_LINE_MAX)
        line2 = printer_text(footer.line2, "print_footer: line2", ORDER_LINE_MAX)
        line1 = printer_text(footer.line1, "print_footer: line1", ORDER_LINE_MAX)
        printed = int(_lib.lib().ruva_print_order_test(surprise, line2, line1))
        check("ruva_print_order_test", printed)

    # -- PMS reports ------------------------------------------------------------------

    def send_pms_message(self, text: str) -> None:
        """Sends a free-text message to the PMS (ruva_send_pms_message; at most 913
        bytes of UTF-8). VeltoError when it could not be sent (before start-up, or the
        send failed). Never blocks."""
        raw = c_text(text, "send_pms_message")
        if len(raw) > PMS_MESSAGE_MAX:
            raise ValueError(f"send_pms_message: {len(raw)} bytes, at most {PMS_MESSAGE_MAX}")
        # The report carries the text less its last character, the line end.
        check("ruva_send_pms_message", int(_lib.lib().ruva_send_pms_message(raw + b"\n")))

    def send_pms_receipt_count(self, receipts: int) -> None:
        """Sends the receipt counter to the PMS. VeltoError when not sent. Never blocks."""
        check_int(receipts, "send_pms_receipt_count")
        check("ruva_send_pms_receipt_count", int(_lib.lib().ruva_send_pms_receipt_count(receipts)))

    def send_pms_hopper_count(self, h50: int, h10: int, h5: int, h1: int) -> None:
        """Sends the coins counted in the NT$50, 10, 5 and 1 hoppers to the PMS.
        VeltoError when not sent. Never blocks."""
        counts = [check_int(c, f"send_pms_hopper_count: {n}") for n, c in
                  (("h50", h50), ("h10", h10), ("h5", h5), ("h1", h1))]
        check("ruva_send_pms_hopper_count", int(_lib.lib().ruva_send_pms_hopper_count(*counts)))

    def send_pms_payment(self) -> None:
        """Tells the PMS a payment took place. VeltoError when not sent. Never blocks."""
        check("ruva_send_pms_payment", int(_lib.lib().ruva_send_pms_payment()))

    # -- the host's services ----------------------------------------------------------

    def device_status(self, device: Device) -> DeviceStatus:
        """A snapshot of one device (ruva_device_status); see DeviceStatus. Blocks up to
        about 2 s for a hopper that answers, 12 s for a silent one, 0.1 s for an
        acceptor; at once while an entry uses the device (busy True)."""
        dev = Device(device)
        out = _lib.DeviceStatusC()
        check("ruva_device_status", int(_lib.lib().ruva_device_status(int(dev), ctypes.byref(out))))

        def known(v: int) -> Optional[int]:
            return None if v < 0 else v

        return DeviceStatus(
            device=dev,
            state=state_word(out.state),
            text=_lib.text(out.text),
            busy=out.busy == 1,
            answered=out.answered == 1,
            hopper_ready=None if out.hopper_ready < 0 else out.hopper_ready == 1,
            hopper_error_code=known(out.hopper_error_code),
            hopper_coins_owed=known(out.hopper_coins_owed),
            intake=None if out.intake < 0 else out.intake == 1,
            status_byte=known(out.status_byte),
        )

    def log(self, text: str) -> None:
        """Writes the text into the library's log as "host: <line>", one log line per
        line of text, a line longer than the log keeps (1000 bytes) in several. Any
        thread; never blocks for long."""
        log(text)

    @staticmethod
    def utf8_to_big5(text: str) -> bytes:
        """See velto.utf8_to_big5."""
        return utf8_to_big5(text)

    @staticmethod
    def big5_to_utf8(data: bytes) -> str:
        """See velto.big5_to_utf8."""
        return big5_to_utf8(data)


def log(text: str) -> None:
    """Writes text into the library's log as "host: <line>" (ruva_log_line), one log line
    per line of text; a line longer than 1000 bytes in several. Before start-up the
    lines are kept for the log file start-up creates. Any thread; never blocks for long."""
    raw = c_text(text, "log")
    lib = _lib.lib()
    for line in raw.decode("utf-8").splitlines() or [""]:
        data = line.encode("utf-8")
        while True:
            cut = min(len(data), HOST_LINE_MAX)
            # Cut at a whole UTF-8 character: never before a continuation byte.
            while 0 < cut < len(data) and (data[cut] & 0xC0) == 0x80:
                cut -= 1
            check("ruva_log_line", int(lib.ruva_log_line(data[:cut])))
            data = data[cut:]
            if not data:
                break


def check_settings() -> Optional[str]:
    """Reads the deployment settings (velto.conf and the environment) as start-up does
    (ruva_check_settings): None when they are sound, else the first error as start-up
    says it ("<file> line <n>: <setting>..."). Never shows a key. Blocks only to read
    the settings file the first time; any thread."""
    detail = ctypes.create_string_buffer(_lib.SETTINGS_DETAIL_SIZE)
    code = int(_lib.lib().ruva_check_settings(detail, len(detail), None))
    if code == Result.OK:
        return None
    return _lib.text(detail.value) or _lib.result_text(code)


def version() -> str:
    """The loaded library's build version ("2.2.0+412.g1a2b3c4d5e")."""
    raw: Optional[bytes] = _lib.lib().ruva_version()
    return raw.decode("utf-8", "replace") if raw else ""
