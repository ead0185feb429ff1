"""Text conversions between the host's UTF-8 and the printer's Big5, through the
library's own converters (iconv), and the checks on texts handed to the library."""

from __future__ import annotations

import ctypes

from . import _lib


def c_text(value: str, what: str) -> bytes:
    """value as the UTF-8 bytes of a C string; ValueError when it holds a NUL (C would
    see only the part before it)."""
    if not isinstance(value, str):
        raise TypeError(f"{what}: a str is needed, not {type(value).__name__}")
    if "\0" in value:
        raise ValueError(f"{what}: a text with a NUL character")
    return value.encode("utf-8")


def utf8_to_big5(text: str) -> bytes:
    """text in Big5, the printer's character set (ruva_u2b_n). Raises ValueError for a
    text with a NUL or a character that Big5 does not have. Never blocks; any thread."""
    raw = c_text(text, "utf8_to_big5")
    if not raw:
        return b""
    lib = _lib.lib()
    need = int(lib.ruva_u2b_n(raw, None, 0))
    if need == 0:
        raise ValueError(f"utf8_to_big5: {text!r} holds a character Big5 does not have")
    out = ctypes.create_string_buffer(need)
    got = int(lib.ruva_u2b_n(raw, out, need))
    if got != need:
        raise ValueError(f"utf8_to_big5: {text!r} could not be converted")
    return out.raw[: need - 1]


def big5_to_utf8(data: bytes) -> str:
    """Big5 bytes as text (ruva_b2u_n). Raises ValueError for bytes with a NUL or that
    are not valid Big5. Never blocks; any thread."""
    if not isinstance(data, (bytes, bytearray)):
        raise TypeError(f"big5_to_utf8: bytes are needed, not {type(data).__name__}")
    raw = bytes(data)
    if b"\0" in raw:
        raise ValueError("big5_to_utf8: bytes with a NUL")
    if not raw:
        return ""
    lib = _lib.lib()
    need = int(lib.ruva_b2u_n(raw, None, 0))
    if need == 0:
        raise ValueError(f"big5_to_utf8: {raw!r} is not valid Big5")
    out = ctypes.create_string_buffer(need)
    got = int(lib.ruva_b2u_n(raw, out, need))
    if got != need:
        raise ValueError(f"big5_to_utf8: {raw!r} could not be converted")
    return out.raw[: need - 1].decode("utf-8")


def printer_text(value: str, what: str, limit: int) -> bytes:
    """value in Big5 for the printer, at most limit bytes; ValueError naming what when it
    is longer or cannot be converted."""
    try:
        raw = utf8_to_big5(value)
    except ValueError as e:
        raise ValueError(f"{what}: {e}") from None
    if len(raw) > limit:
        raise ValueError(f"{what}: {value!r} is {len(raw)} bytes in Big5, at most {limit} fit")
    return raw
