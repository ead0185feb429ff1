"""velto: the kiosk library (libvelto_api.so.2) for Python hosts.

    import velto
    kiosk = velto.Kiosk()
    report = kiosk.start()
    with kiosk.cash_payment() as pay:
        for amount in pay.amounts(until=135, timeout=120):
            print("paid", pay.total)
    kiosk.pay_change(pay.total - 135)

The library is loaded on first use (velto.load() picks another file; or set
$VELTO_API_LIBRARY). Every failure of an entry is an exception carrying the library's
result code and sentence (VeltoError and its subclasses); bad arguments raise
ValueError or TypeError before anything is sent.
"""

from ._lib import load
from .cash_machine import CashMachine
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
from .kiosk import CashPayment, Kiosk, check_settings, log, version
from .text import big5_to_utf8, utf8_to_big5
from .values import (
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
)

__all__ = [
    "CardDeclined",
    "CardError",
    "CardLinkError",
    "CardRefused",
    "CardResult",
    "CardTimedOut",
    "CashMachine",
    "CashPayment",
    "Change",
    "ChangeError",
    "ChangeUnknownError",
    "Device",
    "DeviceReport",
    "DeviceStatus",
    "Invoice",
    "InvoiceError",
    "Kiosk",
    "NotReadyError",
    "OrderAmount",
    "OrderColumns",
    "OrderField",
    "OrderFooter",
    "OrderItem",
    "Result",
    "StartError",
    "StartReport",
    "VeltoError",
    "big5_to_utf8",
    "check_settings",
    "load",
    "log",
    "utf8_to_big5",
    "version",
]
