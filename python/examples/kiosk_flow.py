#!/usr/bin/env python3
"""The whole kiosk flow with the velto package: a parking ticket's QR code, cash with
change, the e-invoice and its XML file, the order ticket, then a second car by card.

Against the simulated kiosk (./run devices), in the network namespace it names:
  nsenter -t <pid> -n -- env VELTO_DATA_ROOT=<...> VELTO_APM_HOST=<...> python3 kiosk_flow.py
and play the customer at the simulator's prompt (the commands are shown at each step).
"""
import datetime as dt
import sys

import velto

FEE, CARD_FEE = 135, 80


def main() -> int:
    kiosk = velto.Kiosk()
    report = kiosk.start()  # about 10 s; devices out of order are in the report
    print("start:", report.reason or "every device ready", flush=True)
    kiosk.log("kiosk_flow: serving")

    print("show the parking ticket   (scan PARK-2026-0042)", flush=True)
    ticket = kiosk.read_qr(timeout=60)
    if ticket is None:
        print("no ticket shown")
        return 1
    print("ticket:", ticket)

    print(f"fee NT${FEE}, cash please   (note 100, coin 10 50)", flush=True)
    with kiosk.cash_payment(enable_timeout=20) as pay:
        for amount in pay.amounts(until=FEE, timeout=120):
            print(f"  NT${amount} taken: NT${pay.total} of NT${FEE}", flush=True)
    if pay.total < FEE:  # what came is logged and at the PMS; an operator settles it
        print(f"only NT${pay.total} paid")
        return 1
    kiosk.send_pms_payment()
    change = kiosk.pay_change(pay.total - FEE)
    print(f"change NT${change.total}:", change.paid)

    now = dt.datetime.now()
    parked = now - dt.timedelta(hours=2, minutes=15)
    invoice = kiosk.print_invoice("AB12345678", FEE, invoice_time=now, entry_time=parked)
    print(f"e-invoice {invoice.number}: random {invoice.random_code}, bar code {invoice.barcode}")
    print("XML file:", kiosk.generate_xml(invoice))

    kiosk.print_order(
        [velto.OrderItem("Parking 2h15m", quantity=1, subtotal=FEE, note=f"ticket {ticket[:40]}")],
        heading=velto.OrderField("停車場", " Velto"),
        order=velto.OrderField("Order ", "A0042"),
        date=velto.OrderField("Date ", now.strftime("%Y-%m-%d")),
        time=velto.OrderField("Time ", now.strftime("%H:%M:%S")),
        amounts=[velto.OrderAmount("Fee", FEE), velto.OrderAmount("Paid", pay.total),
                 velto.OrderAmount("Change", change.total)],
    )
    print("order ticket printed")

    print(f"second car: NT${CARD_FEE} by card   (card approve)", flush=True)
    try:
        card = kiosk.card_payment(CARD_FEE, "KIOSKFLOW")
        print("card approved, result file", card.path)
    except velto.CardDeclined as e:
        print("card declined, code", e.result.result_code)
    return 0


if __name__ == "__main__":
    sys.exit(main())
