"""The package's own logic over a scripted library: argument checks before anything is
sent, change split into payouts, cash payments drained, card outcomes, start reports and
the cash machine's service stopped by a signal."""

from __future__ import annotations

import os
import signal
import threading
from typing import Any, Callable, Iterator

import pytest

import velto
from velto import _lib
from conftest import FakeLibrary, out

Fake = Callable[..., FakeLibrary]

ORDER = dict(
    heading=velto.OrderField("停車場", " Velto"),
    order=velto.OrderField("Order ", "A0042"),
    date=velto.OrderField("Date ", "2026-12-13"),
    time=velto.OrderField("Time ", "15:40:00"),
    amounts=[velto.OrderAmount("Fee", 135), velto.OrderAmount("Paid", 160),
             velto.OrderAmount("Change", 25)],
)


def item(name: str = "Parking", note: str = "") -> list[velto.OrderItem]:
    return [velto.OrderItem(name, 1, 135, note)]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda k: k.pay_change(-1), ValueError),
        (lambda k: k.pay_change(True), TypeError),
        (lambda k: k.pay_change(2.5), TypeError),
        (lambda k: k.return_change(0), ValueError),
        (lambda k: k.read_qr(-1), ValueError),
        (lambda k: k.read_qr(float("nan")), ValueError),
        (lambda k: k.settle(100), ValueError),
        (lambda k: k.card_payment(-5, "CAR1"), ValueError),
        (lambda k: k.card_payment(80, "CAR\0../x"), ValueError),
        (lambda k: k.card_payment(80, ""), ValueError),
        (lambda k: k.card_payment(80, "CAR1", text="café"), ValueError),
        (lambda k: k.card_payment(80, "CAR1", text="x" * 151), ValueError),
        (lambda k: k.print_invoice("AB1234567", 135, entry_time="261213120000"), ValueError),
        (lambda k: k.print_invoice("AB12345678", 135, entry_time="2612131200"), ValueError),
        (lambda k: k.print_invoice("AB12345678", 135, entry_time="261213120000",
                                   buyer_id="1234"), ValueError),
        (lambda k: k.print_invoice("AB12345678", -1, entry_time="261213120000"), ValueError),
        (lambda k: k.print_order(item("x" * 50), **ORDER), ValueError),  # 50 bytes in a row of 50
        (lambda k: k.print_order(item("停" * 25), **ORDER), ValueError),  # 50 bytes in Big5
        (lambda k: k.print_order(item(note="\U0001f600"), **ORDER), ValueError),
        (lambda k: k.print_order(item(), **{**ORDER, "amounts": ORDER["amounts"][:2]}),
         ValueError),
        (lambda k: k.print_order(item(), **{**ORDER, "order": velto.OrderField("O", "x" * 100)}),
         ValueError),
        (lambda k: k.send_pms_message("x" * 914), ValueError),
        (lambda k: k.send_pms_hopper_count(1, 2, -3, 4), ValueError),
        (lambda k: k.device_status(9), ValueError),
        (lambda k: k.empty_hopper(velto.Device.BILL), ValueError),
        (lambda k: k.log("a\0b"), ValueError),
    ],
)
def test_bad_arguments_are_refused_before_anything_is_sent(
    fake: Fake, call: Callable[[velto.Kiosk], object], error: type[Exception]
) -> None:
    f = fake()  # any entry but the text conversions fails the test
    with pytest.raises(error):
        call(velto.Kiosk())
    assert f.calls == []


def test_a_49_byte_item_name_is_printed(fake: Fake) -> None:
    f = fake(ruva_print_order=lambda *a: 0)
    velto.Kiosk().print_order(item("停" * 24 + "x", note="ticket 42"), **ORDER)
    (args,) = f.called("ruva_print_order")
    assert args[5] == 1 and args[6][0].value == b"\xb0\xb1" * 24 + b"x"
    assert args[7][0].value == b"ticket 42"
    assert args[1] == b" Velto" and args[13] == b"\xb0\xb1\xa8\xae\xb3\xf5"  # value, label
    assert list(args[10:13]) == [135, 160, 25]
    assert args[20:23] == (b"Fee", b"Paid", b"Change")


def hoppers(script: dict[int, Iterator[tuple[int, int]]]) -> Callable[..., int]:
    """ruva_return_n_changes answering (result, coins paid) from each hopper's script."""

    def pay(hopper: int, count: int, paid: Any) -> int:
        code, coins = next(script[hopper], (0, count))
        out(paid).value = coins
        return code

    return pay


@pytest.mark.parametrize(
    "amount, payouts",
    [
        (25, [(1, 2), (2, 1)]),
        (127, [(0, 2), (1, 2), (2, 1), (3, 2)]),
        (560, [(0, 10), (0, 1), (1, 1)]),  # at most ten coins a payout
        (0, []),
    ],
)
def test_change_is_paid_largest_coin_first(
    fake: Fake, amount: int, payouts: list[tuple[int, int]]
) -> None:
    f = fake(ruva_return_n_changes=hoppers({h: iter([]) for h in range(4)}))
    change = velto.Kiosk().pay_change(amount)
    assert [(h, n) for h, n, _ in f.called("ruva_return_n_changes")] == payouts
    assert change.total == amount
    assert sum(value * n for value, n in change.paid.items()) == amount


@pytest.mark.parametrize(
    "code, coins, owed, sentence",
    [
        (-3, 1, 15, "stopped the payout early"),  # one NT$10 coin of two came out
        (-2, 0, 25, "may have come out unseen"),  # the start not confirmed
    ],
)
def test_a_failed_payout_stops_the_change_and_says_what_was_paid(
    fake: Fake, code: int, coins: int, owed: int, sentence: str
) -> None:
    f = fake(ruva_return_n_changes=hoppers({0: iter([(0, 1)]), 1: iter([(code, coins)])}))
    kiosk = velto.Kiosk()
    kiosk.report = velto.StartReport(0, "", {
        d: velto.DeviceReport(d, "ready", "") for d in velto.Device})
    with pytest.raises(velto.ChangeError) as e:
        kiosk.pay_change(75)
    assert e.value.code == code and e.value.hopper == 10
    assert e.value.paid == ({50: 1, 10: coins} if coins else {50: 1})
    assert e.value.owed == owed and sentence in e.value.sentence
    # Nothing is paid again on its own, nor from another hopper.
    assert [(h, n) for h, n, _ in f.called("ruva_return_n_changes")] == [(0, 1), (1, 2)]


def test_change_from_a_hopper_out_of_order_since_start_up(fake: Fake) -> None:
    kiosk = velto.Kiosk()
    kiosk.report = velto.StartReport(-3, "not ready: hopper10", {
        velto.Device.HOPPER10: velto.DeviceReport(velto.Device.HOPPER10, "not ready", "x")})
    fake(ruva_return_n_changes=hoppers({1: iter([(-3, 0)])}))
    with pytest.raises(velto.ChangeError) as e:
        kiosk.pay_change(10)
    assert e.value.sentence == velto.Result.NOT_READY.sentence and e.value.owed == 10


def set_counts(counts: list[int], code: int) -> Callable[..., int]:
    def change(amount: int, *outs: Any) -> int:
        for ref, n in zip(outs, counts):
            out(ref).value = n
        return code

    return change


def test_change_from_the_cash_machine(fake: Fake) -> None:
    fake(ruva_return_change=set_counts([0, 2, 1, 0, 7], 0))
    assert velto.Kiosk().return_change(25) == velto.Change({10: 2, 5: 1}, 25, 7)
    fake(ruva_return_change=set_counts([0, 0, 0, 0, 0], -1))
    with pytest.raises(velto.ChangeError) as refused:
        velto.Kiosk().return_change(25)
    assert refused.value.owed == 25 and refused.value.paid == {}
    f = fake(ruva_return_change=set_counts([0, 0, 0, 0, 0], -2))
    with pytest.raises(velto.ChangeUnknownError) as unknown:
        velto.Kiosk().return_change(25)
    assert unknown.value.amount == 25 and len(f.called("ruva_return_change")) == 1


def cash_machine(enable: list[int], disable: list[int], polls: list[int]) -> dict[str, Any]:
    """The cash entries of a scripted cash machine: its enable and disable answers in
    turn, and what each paid-dollar poll gets (0 once the script ends)."""
    answers = iter(enable), iter(disable), iter(polls)
    return dict(
        ruva_enable_payment=lambda: next(answers[0]),
        ruva_disable_payment=lambda: next(answers[1]),
        ruva_paid_dollar=lambda: next(answers[2], 0),
    )


def test_a_cash_payment_counts_every_amount_also_after_the_disable(fake: Fake) -> None:
    f = fake(**cash_machine([0], [-1, 0], [0, 100, 0, 10, 50, 5, 1, 10, 0, 20]))
    with velto.Kiosk().cash_payment(poll_interval=0) as pay:
        seen = list(pay.amounts(until=135))
    assert seen == [100, 10, 50]  # stops once the fee is covered
    assert pay.late == [5, 1, 10]  # polled after the disable, until 0 (20 is not asked)
    assert pay.total == 176 and pay.disabled
    assert len(f.called("ruva_disable_payment")) == 2  # asked again until confirmed


def test_a_cash_payment_that_does_not_start_switches_nothing_off(fake: Fake) -> None:
    f = fake(**cash_machine([-1], [], []))
    with pytest.raises(velto.VeltoError) as e:
        with velto.Kiosk().cash_payment():
            pass
    assert e.value.entry == "ruva_enable_payment"
    assert f.called("ruva_disable_payment") == []


def test_a_failing_block_still_disables_and_drains(fake: Fake) -> None:
    fake(**cash_machine([0], [0], [100, 50]))
    with pytest.raises(KeyError):
        with velto.Kiosk().cash_payment(poll_interval=0) as pay:
            next(pay.amounts())
            raise KeyError("screen")
    assert (pay.total, pay.late, pay.disabled) == (150, [50], True)


def test_a_disable_never_confirmed_is_raised_after_the_drain(fake: Fake) -> None:
    fake(**cash_machine([0], [-1] * 100, [20]))
    with pytest.raises(velto.VeltoError) as e:
        with velto.Kiosk().cash_payment(disable_timeout=0) as pay:
            pass
    assert e.value.entry == "ruva_disable_payment"
    assert pay.late == [20] and pay.total == 20 and not pay.disabled


def card(code: int, result_code: str = "", path: str = "") -> Callable[..., int]:
    def pay(kind: int, amount: int, name: bytes, text: Any, ref: Any) -> int:
        r = out(ref)
        r.outcome, r.result_code, r.path = code, result_code.encode(), path.encode()
        r.filed = 1 if path and not path.endswith(".partial") else 0
        return code

    return pay


@pytest.mark.parametrize(
    "code, error",
    [
        (-10, velto.CardDeclined),
        (-11, velto.CardTimedOut),
        (-12, velto.CardLinkError),
        (-13, velto.CardRefused),
        (-3, velto.NotReadyError),
    ],
)
def test_a_card_payment_not_approved_raises_its_outcome(
    fake: Fake, code: int, error: type[velto.VeltoError]
) -> None:
    f = fake(ruva_card_payment=card(code, "5102" if code == -10 else ""))
    with pytest.raises(error) as e:
        velto.Kiosk().card_payment(80, "CAR1", text="bay 7")
    assert e.value.code == code
    if isinstance(e.value, velto.CardError):
        assert e.value.result.result_code == ("5102" if code == -10 else "")
    ((kind, amount, name, text, _),) = f.called("ruva_card_payment")
    assert (kind, amount, name, text) == (22, 80, b"CAR1", b"bay 7")


def test_an_approved_card_whose_file_failed_is_still_approved(fake: Fake) -> None:
    path = "/lpr_data/epay/261213/CAR1_22_0000.dat.partial"
    fake(ruva_card_payment=card(0, "0000", path))
    result = velto.Kiosk().card_payment(80, "CAR1")
    assert result == velto.CardResult(0, "0000", path, False)


def test_an_invoice_not_printed_still_hands_back_its_values(fake: Fake) -> None:
    def invoice(number: bytes, when: bytes, total: int, buyer: bytes, entered: bytes,
                sales: Any, tax: Any, random: Any, barcode: Any, left: Any, right: Any) -> int:
        out(sales).value, out(tax).value = total, 0
        random.value, barcode.value = b"7795", b"11512AB123456787795"
        return -3

    fake(ruva_print_invoice=invoice)
    with pytest.raises(velto.InvoiceError) as e:
        velto.Kiosk().print_invoice("AB12345678", 135, invoice_time="261213154000",
                                    entry_time="261213132500")
    assert e.value.code == velto.Result.NOT_READY
    assert (e.value.invoice.random_code, e.value.invoice.sales_amount) == ("7795", 135)
    assert e.value.invoice.entry_time == "261213132500"


def start(code: int, reason: bytes, not_ready: dict[int, bytes]) -> Callable[..., int]:
    def run(ref: Any) -> int:
        r = out(ref)
        r.result, r.reason = code, reason
        for d in range(9):
            r.device[d].state = 3 if d in not_ready else (1 if d == 8 else 2)
            r.device[d].text = not_ready.get(d, b"")
        return code

    return run


def test_start_reports_devices_out_of_order(fake: Fake) -> None:
    fake(ruva_start_api=start(-3, b"not ready: printer", {7: b"printer_init: error"}))
    report = velto.Kiosk().start()
    assert report.not_ready == [velto.Device.PRINTER]
    assert report.devices[velto.Device.PRINTER].text == "printer_init: error"
    assert report.ready(velto.Device.HOPPER10) and not report.ready(velto.Device.QRCODE)
    assert report.devices[velto.Device.QRCODE].state == "disabled"


@pytest.mark.parametrize("code", [-4, -5, -6, -7])
def test_start_up_that_cannot_run_raises(fake: Fake, code: int) -> None:
    fake(ruva_start_api=start(code, b"velto.conf line 3: VELTO_APM_HOST", {}))
    with pytest.raises(velto.StartError) as e:
        velto.Kiosk().start()
    assert e.value.code == code and e.value.report.result == code
    assert str(e.value).endswith(": velto.conf line 3: VELTO_APM_HOST")


def test_the_cash_machine_serves_until_a_signal(fake: Fake) -> None:
    loop_runs = threading.Event()

    def serve_forever() -> None:
        loop_runs.set()
        threading.Event().wait()  # the service loop never returns

    fake(ruva_start_apm_api=start(0, b"", {}), ruva_process_shared_apm=serve_forever)
    before = signal.getsignal(signal.SIGTERM)
    machine = velto.CashMachine()
    machine.start()
    threading.Thread(
        target=lambda: loop_runs.wait(5) and os.kill(os.getpid(), signal.SIGTERM), daemon=True
    ).start()
    machine.serve()  # returns on SIGTERM
    assert loop_runs.is_set() and signal.getsignal(signal.SIGTERM) == before
    with pytest.raises(RuntimeError):
        machine.serve()
