"""The C library behind the package: loading it, the structures of its headers and the
argument and result types of every entry the package calls."""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Optional

# Sizes of velto/api_init.h, velto/api_host.h and velto/api_epay.h.
DEVICE_COUNT = 9
REPORT_TEXT_SIZE = 128
REASON_SIZE = 384
EPAY_RESULT_LEN = 4
CARD_PATH_SIZE = 320
EPAY_TYPE_CARD = 22
# ruva_read_qrcode's output: 255 characters and the NUL.
QR_CODE_SIZE = 256
# The order tickets' rows of item names and notes: 49 bytes and the NUL.
ORDER_ROW_SIZE = 50
# What ruva_print_invoice hands back, each with its NUL: the four-digit random code, the
# bar code text and the two QR texts.
RANDOM_CODE_SIZE = 5
BARCODE_SIZE = 20
QR_LEFT_SIZE = 78
QR_RIGHT_SIZE = 28

# Room for ruva_check_settings' sentence: a file path, a line number and a setting.
SETTINGS_DETAIL_SIZE = 512

DEFAULT_LIBRARY = "libvelto_api.so.2"


class DeviceReportC(ctypes.Structure):
    """struct velto_device_report"""

    _fields_ = [("state", ctypes.c_int), ("text", ctypes.c_char * REPORT_TEXT_SIZE)]


class StartReportC(ctypes.Structure):
    """struct velto_start_report"""

    _fields_ = [
        ("result", ctypes.c_int),
        ("reason", ctypes.c_char * REASON_SIZE),
        ("device", DeviceReportC * DEVICE_COUNT),
    ]


class DeviceStatusC(ctypes.Structure):
    """struct velto_device_status"""

    _fields_ = [
        ("device", ctypes.c_int),
        ("state", ctypes.c_int),
        ("text", ctypes.c_char * REPORT_TEXT_SIZE),
        ("busy", ctypes.c_int),
        ("answered", ctypes.c_int),
        ("hopper_ready", ctypes.c_int),
        ("hopper_error_code", ctypes.c_int),
        ("hopper_coins_owed", ctypes.c_int),
        ("intake", ctypes.c_int),
        ("status_byte", ctypes.c_int),
    ]


class CardResultC(ctypes.Structure):
    """struct velto_card_result"""

    _fields_ = [
        ("outcome", ctypes.c_int),
        ("result_code", ctypes.c_char * (EPAY_RESULT_LEN + 1)),
        ("filed", ctypes.c_int),
        ("path", ctypes.c_char * CARD_PATH_SIZE),
    ]


Row50 = ctypes.c_char * ORDER_ROW_SIZE

_c_int = ctypes.c_int
_c_char_p = ctypes.c_char_p
_c_int_p = ctypes.POINTER(ctypes.c_int)
_c_row_p = ctypes.POINTER(Row50)

# name: (restype, argtypes). restype None is a void entry.
_SIGNATURES: dict[str, tuple[object, list[object]]] = {
    "ruva_version": (_c_char_p, []),
    "ruva_result_text": (_c_char_p, [_c_int]),
    "ruva_start_api": (_c_int, [ctypes.POINTER(StartReportC)]),
    "ruva_start_apm_api": (_c_int, [ctypes.POINTER(StartReportC)]),
    "ruva_process_shared_apm": (None, []),
    "ruva_log_line": (_c_int, [_c_char_p]),
    "ruva_device_status": (_c_int, [_c_int, ctypes.POINTER(DeviceStatusC)]),
    "ruva_check_settings": (_c_int, [_c_char_p, _c_int, _c_int_p]),
    "ruva_read_qrcode": (_c_int, [_c_int, _c_char_p]),
    "ruva_enable_payment": (_c_int, []),
    "ruva_disable_payment": (_c_int, []),
    "ruva_paid_dollar": (_c_int, []),
    "ruva_return_change": (_c_int, [_c_int, _c_int_p, _c_int_p, _c_int_p, _c_int_p, _c_int_p]),
    "ruva_return_n_changes": (_c_int, [_c_int, _c_int, _c_int_p]),
    "ruva_return_all_changes": (_c_int, [_c_int, _c_int_p]),
    "ruva_card_payment": (
        _c_int,
        [_c_int, _c_int, _c_char_p, _c_char_p, ctypes.POINTER(CardResultC)],
    ),
    "ruva_paid_void": (_c_int, []),
    "ruva_paid_terminated": (_c_int, []),
    "ruva_settled": (_c_int, [_c_int]),
    "ruva_reboot": (_c_int, []),
    "ruva_print_invoice": (
        _c_int,
        [_c_char_p, _c_char_p, _c_int, _c_char_p, _c_char_p, _c_int_p, _c_int_p]
        + [_c_char_p] * 4,
    ),
    "ruva_generate_xml": (_c_int, [_c_char_p, _c_char_p, _c_char_p, _c_int]),
    "ruva_print_order": (
        _c_int,
        [_c_char_p] * 5
        + [_c_int, _c_row_p, _c_row_p, _c_int_p, _c_int_p, _c_int, _c_int, _c_int]
        + [_c_char_p] * 10,
    ),
    "ruva_print_order_with_surprise": (
        _c_int,
        [_c_char_p] * 5
        + [_c_int, _c_row_p, _c_row_p, _c_int_p, _c_int_p, _c_int, _c_int, _c_int]
        + [_c_char_p] * 13,
    ),
    "ruva_print_order_test": (_c_int, [_c_char_p] * 3),
    "ruva_send_pms_message": (_c_int, [_c_char_p]),
    "ruva_send_pms_receipt_count": (_c_int, [_c_int]),
    "ruva_send_pms_hopper_count": (_c_int, [_c_int] * 4),
    "ruva_send_pms_payment": (_c_int, []),
    "ruva_u2b_n": (ctypes.c_size_t, [_c_char_p, _c_char_p, ctypes.c_size_t]),
    "ruva_b2u_n": (ctypes.c_size_t, [_c_char_p, _c_char_p, ctypes.c_size_t]),
}

_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None
_path: Optional[str] = None


def load(path: Optional[str] = None) -> None:
    """Loads the C library: `path`, else $VELTO_API_LIBRARY, else "libvelto_api.so.2"
    (found by the dynamic loader). Implicit on the first call that needs the library.
    A second call with the same library does nothing; with another one it raises
    RuntimeError (one library per process: it holds the kiosk's devices). Raises OSError
    when the library cannot be loaded or lacks an entry the package needs. Never blocks
    beyond the loader."""
    global _lib, _path
    name = path or os.environ.get("VELTO_API_LIBRARY") or DEFAULT_LIBRARY
    with _lock:
        if _lib is not None:
            if path is not None and path != _path:
                raise RuntimeError(f"velto: the library is already loaded from {_path}")
            return
        try:
            lib = ctypes.CDLL(name)
        except OSError as e:
            raise OSError(
                f"velto: cannot load {name} ({e}); install the runtime library package "
                "or set VELTO_API_LIBRARY to the library file"
            ) from e
        for entry, (restype, argtypes) in _SIGNATURES.items():
            try:
                fn = getattr(lib, entry)
            except AttributeError as e:
                raise OSError(f"velto: {name} has no entry {entry}: too old a library") from e
            fn.restype = restype
            fn.argtypes = argtypes
        _lib, _path = lib, name


def lib() -> ctypes.CDLL:
    """The loaded library (loaded on first use)."""
    if _lib is None:
        load()
    assert _lib is not None
    return _lib


def result_text(code: int) -> str:
    """The library's sentence for a result code."""
    raw: Optional[bytes] = lib().ruva_result_text(code)
    return raw.decode("utf-8", "replace") if raw else ""


def text(raw: bytes) -> str:
    """A text the library wrote into a fixed buffer."""
    return raw.decode("utf-8", "replace")
