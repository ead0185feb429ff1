"""Result codes and the exceptions that carry them."""

from __future__ import annotations

import enum
from typing import Optional

from . import _lib
from .values import CardResult, Invoice, StartReport


class Result(enum.IntEnum):
    """The result codes of the library's entries (velto/api_results.h). They never change
    meaning between builds: a host may store them."""

    OK = 0
    FAILED = -1
    CHANGE_UNKNOWN = -2
    NOT_READY = -3
    NO_CONFIG = -4
    BAD_SETTINGS = -5
    NO_UDP = -6
    ALREADY_STARTED = -7
    CARD_DECLINED = -10
    CARD_TIMED_OUT = -11
    CARD_LINK_ERROR = -12
    CARD_REFUSED = -13

    @property
    def sentence(self) -> str:
        """The library's sentence for the code (ruva_result_text)."""
        return _lib.result_text(int(self))


class VeltoError(Exception):
    """An entry of the library failed. code: its result; sentence: the library's sentence
    for it (or, where an entry gives a code a meaning of its own, that meaning); entry:
    the C entry that returned it. str(): "<entry>: <sentence> (<code>)"."""

    def __init__(self, entry: str, code: int, sentence: Optional[str] = None) -> None:
        self.entry = entry
        self.code = code
        self.sentence = sentence if sentence is not None else _lib.result_text(code)
        super().__init__(f"{entry}: {self.sentence} ({code})")


class NotReadyError(VeltoError):
    """The device the entry needs was left not ready by start-up (or is disabled):
    nothing was sent to it."""


class StartError(VeltoError):
    """Start-up could not run (NO_CONFIG, BAD_SETTINGS, NO_UDP, ALREADY_STARTED);
    report: what it found (its reason says why)."""

    def __init__(self, entry: str, code: int, report: StartReport) -> None:
        super().__init__(entry, code)
        self.report = report

    def __str__(self) -> str:
        base = super().__str__()
        return f"{base}: {self.report.reason}" if self.report.reason else base


class CardError(VeltoError):
    """A card payment that was not approved; result: what the terminal answered."""

    def __init__(self, entry: str, code: int, result: CardResult) -> None:
        super().__init__(entry, code)
        self.result = result


class CardDeclined(CardError):
    """The terminal declined the payment; .result.result_code holds its code."""


class CardTimedOut(CardError):
    """No answer of this payment's came within the wait."""


class CardLinkError(CardError):
    """The line to the terminal failed (request not acknowledged, line error)."""


class CardRefused(CardError):
    """Refused before anything was sent (a bad argument)."""


class ChangeError(VeltoError):
    """Change that was not paid in full. paid: coin value to the coins paid before the
    failure (what the customer holds); owed: NT$ still owed to the customer; hopper: the
    coin value of the hopper that failed (None for the cash machine's change)."""

    def __init__(
        self,
        entry: str,
        code: int,
        paid: dict[int, int],
        owed: int,
        hopper: Optional[int] = None,
        sentence: Optional[str] = None,
    ) -> None:
        super().__init__(entry, code, sentence)
        self.paid = paid
        self.owed = owed
        self.hopper = hopper

    def __str__(self) -> str:
        return f"{super().__str__()}: paid {self.paid}, NT${self.owed} owed"


class ChangeUnknownError(VeltoError):
    """The outcome of a change request is not known: coins may have been paid. The
    library has reported it to the PMS; never ask again on your own (the customer could
    be paid twice). amount: the NT$ asked for."""

    def __init__(self, entry: str, code: int, amount: int) -> None:
        super().__init__(entry, code)
        self.amount = amount


class InvoiceError(VeltoError):
    """The e-invoice was not printed (code: FAILED or NOT_READY). invoice: its values,
    set all the same, so that its XML file can still be written."""

    def __init__(self, entry: str, code: int, invoice: Invoice) -> None:
        super().__init__(entry, code)
        self.invoice = invoice
