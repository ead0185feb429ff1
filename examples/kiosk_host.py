#!/usr/bin/env python3
"""A kiosk host in Python (ctypes, standard library only) that keeps running when a
device is out of order.

It starts the library with the returning start-up, prints each device's readiness,
writes its own line into the library's log, and then serves what still works: an order
ticket needs the printer, change needs a hopper, and an entry whose device is out of
order answers VELTO_NOT_READY at once, which the screen shows as "out of order". A
hopper's state is read with ruva_device_status; every result is printed with its
sentence (ruva_result_text). Unlike the ending start-up (ruva_init_api), nothing here
ends the interpreter: `finally` blocks and `atexit` handlers run.

Run:  VELTO_DATA_ROOT=/lpr_data python3 kiosk_host.py
      (VELTO_API_LIBRARY names the library file when it is not installed)
"""
import ctypes
import ctypes.util
import os
import sys

# The numbers of velto/api_results.h, velto/api_init.h and velto/api_host.h.
VELTO_OK = 0
VELTO_NOT_READY = -3
VELTO_CARD_DECLINED = -10
EPAY_TYPE_CARD = 22  # VELTO_EPAY_TYPE_CARD
CARD_RESULT_CODE_SIZE = 5  # VELTO_EPAY_RESULT_LEN + 1
CARD_PATH_SIZE = 320  # VELTO_CARD_PATH_SIZE
DEVICE_COUNT = 9
DEVICE_HOPPER50, DEVICE_HOPPER1 = 0, 3
DEVICE_NAMES = ["hopper50", "hopper10", "hopper5", "hopper1", "bill", "coin", "card",
                "printer", "qrcode"]
DEVICE_READY, DEVICE_DISABLED, DEVICE_NOT_READY = 2, 1, 3
REPORT_TEXT_SIZE = 128
REASON_SIZE = 384


class DeviceReport(ctypes.Structure):
    _fields_ = [("state", ctypes.c_int), ("text", ctypes.c_char * REPORT_TEXT_SIZE)]


class StartReport(ctypes.Structure):
    _fields_ = [("result", ctypes.c_int), ("reason", ctypes.c_char * REASON_SIZE),
                ("device", DeviceReport * DEVICE_COUNT)]


class DeviceStatus(ctypes.Structure):
    _fields_ = [("device", ctypes.c_int), ("state", ctypes.c_int),
                ("text", ctypes.c_char * REPORT_TEXT_SIZE), ("busy", ctypes.c_int),
                ("answered", ctypes.c_int), ("hopper_ready", ctypes.c_int),
                ("hopper_error_code", ctypes.c_int), ("hopper_coins_owed", ctypes.c_int),
                ("intake", ctypes.c_int), ("status_byte", ctypes.c_int)]


class CardResult(ctypes.Structure):
    _fields_ = [("outcome", ctypes.c_int), ("result_code", ctypes.c_char * CARD_RESULT_CODE_SIZE),
                ("filed", ctypes.c_int), ("path", ctypes.c_char * CARD_PATH_SIZE)]


def load_library() -> ctypes.CDLL:
    path = os.environ.get("VELTO_API_LIBRARY") or ctypes.util.find_library("velto_api")
    if not path:
        sys.exit("libvelto_api not found: install it or set VELTO_API_LIBRARY")
    lib = ctypes.CDLL(path)
    lib.ruva_start_api.argtypes = [ctypes.POINTER(StartReport)]
    lib.ruva_start_api.restype = ctypes.c_int
    lib.ruva_log_line.argtypes = [ctypes.c_char_p]
    lib.ruva_log_line.restype = ctypes.c_int
    lib.ruva_result_text.argtypes = [ctypes.c_int]
    lib.ruva_result_text.restype = ctypes.c_char_p
    lib.ruva_device_status.argtypes = [ctypes.c_int, ctypes.POINTER(DeviceStatus)]
    lib.ruva_device_status.restype = ctypes.c_int
    lib.ruva_print_order_test.argtypes = [ctypes.c_char_p] * 3
    lib.ruva_print_order_test.restype = ctypes.c_int
    lib.ruva_return_n_changes.argtypes = [ctypes.c_int, ctypes.c_int,
                                          ctypes.POINTER(ctypes.c_int)]
    lib.ruva_return_n_changes.restype = ctypes.c_int
    lib.ruva_card_payment.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_char_p,
                                      ctypes.c_char_p, ctypes.POINTER(CardResult)]
    lib.ruva_card_payment.restype = ctypes.c_int
    return lib


def state_word(state: int) -> str:
    return {DEVICE_READY: "ready", DEVICE_DISABLED: "disabled",
            DEVICE_NOT_READY: "not ready"}.get(state, "not started")


def main() -> int:
    lib = load_library()

    def show(what: str, result: int) -> None:
        text = lib.ruva_result_text(result).decode()
        print(f"{what}: result={result} ({text})", flush=True)
        if result == VELTO_NOT_READY:
            print(f"{what}: out of order", flush=True)

    report = StartReport()
    rc = lib.ruva_start_api(ctypes.byref(report))
    reason = report.reason.decode(errors="replace")
    print(f"start: result={rc} reason={reason}", flush=True)
    if rc not in (VELTO_OK, VELTO_NOT_READY):
        # Nothing runs (config.ini missing, bad settings, no UDP): say why and stop.
        print(f"the kiosk cannot start: {lib.ruva_result_text(rc).decode()} ({reason})",
              file=sys.stderr)
        return 1
    for i, d in enumerate(report.device):
        if d.state == DEVICE_NOT_READY:
            print(f"device {DEVICE_NAMES[i]}: {state_word(d.state)}: "
                  f"{d.text.decode(errors='replace')}", flush=True)
        else:
            print(f"device {DEVICE_NAMES[i]}: {state_word(d.state)}", flush=True)

    # The host's own line among the library's.
    show("log_line", lib.ruva_log_line(b"kiosk_host: serving, out of order devices shown"))

    # An order ticket needs the printer.
    show("ticket", lib.ruva_print_order_test(b"Thank you", b"See you again", b"Velto car park"))

    # NT$20 of change as two NT$10 coins.
    paid = ctypes.c_int(0)
    show("change", lib.ruva_return_n_changes(1, 2, ctypes.byref(paid)))
    print(f"change: paid={paid.value}", flush=True)

    # What a technician would look at: the hoppers' state.
    for i in range(DEVICE_HOPPER50, DEVICE_HOPPER1 + 1):
        st = DeviceStatus()
        if lib.ruva_device_status(i, ctypes.byref(st)) != VELTO_OK:
            continue
        print(f"status {DEVICE_NAMES[i]}: state={state_word(st.state)} busy={st.busy} "
              f"answered={st.answered} ready={st.hopper_ready} error={st.hopper_error_code} "
              f"owed={st.hopper_coins_owed}", flush=True)

    # A card payment of NT$80: a decline says the terminal's code, so the screen can tell
    # "card declined (code 5102)" from "terminal out of order".
    card = CardResult()
    c = lib.ruva_card_payment(EPAY_TYPE_CARD, 80, b"PARK0042", None, ctypes.byref(card))
    show("card", c)
    if c == VELTO_OK:
        print(f"card: approved, file {card.path.decode()}", flush=True)
    elif c == VELTO_CARD_DECLINED:
        print(f"card: declined, code {card.result_code.decode()}", flush=True)

    print("done", flush=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    finally:
        print("kiosk_host: finally ran", flush=True)
