"""Result sentences, errors and text conversions through the real library (not started:
these need no devices)."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
from typing import Callable

import pytest

import velto
from velto import _lib


def test_every_result_has_the_library_sentence() -> None:
    unknown = _lib.result_text(12345)
    sentences = {}
    for r in velto.Result:
        raw = _lib.lib().ruva_result_text(int(r))
        assert r.sentence == raw.decode() and r.sentence
        assert r.sentence != unknown, r
        sentences[r.sentence] = r
    assert len(sentences) == len(velto.Result)  # one sentence per code


@pytest.mark.parametrize(
    "call, entry",
    [
        (lambda k: k.send_pms_payment(), "ruva_send_pms_payment"),
        (lambda k: k.send_pms_message("hello"), "ruva_send_pms_message"),
        (lambda k: k.send_pms_receipt_count(3), "ruva_send_pms_receipt_count"),
        (lambda k: k.send_pms_hopper_count(1, 2, 3, 4), "ruva_send_pms_hopper_count"),
    ],
)
def test_a_failed_entry_raises_its_code_and_sentence(
    call: Callable[[velto.Kiosk], None], entry: str
) -> None:
    # Before start-up there is no UDP endpoint: the reports cannot be sent.
    with pytest.raises(velto.VeltoError) as e:
        call(velto.Kiosk())
    assert (e.value.entry, e.value.code) == (entry, velto.Result.FAILED)
    assert e.value.sentence == velto.Result.FAILED.sentence
    assert str(e.value) == f"{entry}: {e.value.sentence} (-1)"
    assert not isinstance(e.value, velto.NotReadyError)


def test_device_status_before_start_up() -> None:
    status = velto.Kiosk().device_status(velto.Device.HOPPER10)
    assert status.state == "not started"
    assert not status.busy and not status.answered
    assert status.hopper_ready is None and status.hopper_coins_owed is None


@pytest.mark.parametrize(
    "text, big5",
    [
        ("停車場", b"\xb0\xb1\xa8\xae\xb3\xf5"),
        ("Parking fee (night)", b"Parking fee (night)"),  # ASCII is never cut
        ("NT$135 停車費", b"NT$135 \xb0\xb1\xa8\xae\xb6O"),
        ("", b""),
    ],
)
def test_text_conversions_round_trip(text: str, big5: bytes) -> None:
    assert velto.utf8_to_big5(text) == big5
    assert velto.big5_to_utf8(big5) == text


@pytest.mark.parametrize(
    "call",
    [
        lambda: velto.utf8_to_big5("pay \U0001f600"),  # no such character in Big5
        lambda: velto.utf8_to_big5("a\0b"),
        lambda: velto.big5_to_utf8(b"\xb0"),  # half a character
        lambda: velto.big5_to_utf8(b"a\0b"),
    ],
)
def test_text_that_cannot_be_converted_raises(call: Callable[[], object]) -> None:
    with pytest.raises(ValueError):
        call()


def test_log_lines_reach_the_library(capfd: pytest.CaptureFixture[str]) -> None:
    velto.log("first\r\nsecond")
    velto.log("停" * 400)  # 1200 bytes of UTF-8: two log lines, cut between characters
    printed = [line.split("]: ", 1)[1] for line in capfd.readouterr().out.splitlines()]
    assert printed[:2] == ["host: first", "host: second"]
    assert printed[2:] == ["host: " + "停" * 333, "host: " + "停" * 67]


def test_errors_carry_what_the_host_needs() -> None:
    card = velto.CardResult(velto.Result.CARD_DECLINED, "5102", None, False)
    declined = velto.CardDeclined("ruva_card_payment", velto.Result.CARD_DECLINED, card)
    assert isinstance(declined, velto.CardError) and declined.result.result_code == "5102"
    change = velto.ChangeError("ruva_return_n_changes", -3, {50: 1, 10: 1}, 15, 10)
    assert (change.paid, change.owed, change.hopper) == ({50: 1, 10: 1}, 15, 10)
    assert "NT$15 owed" in str(change)
    unknown = velto.ChangeUnknownError("ruva_return_change", -2, 25)
    assert unknown.amount == 25 and unknown.sentence == velto.Result.CHANGE_UNKNOWN.sentence


@pytest.mark.parametrize(
    "env, printed",
    [
        ({}, "None"),
        ({"VELTO_APM_ALLOW": "bogus"}, "environment: VELTO_APM_ALLOW='bogus' is not a list"),
    ],
)
def test_check_settings(tmp_path: pathlib.Path, env: dict[str, str], printed: str) -> None:
    # The settings are read once per process: each case in a process of its own.
    run = subprocess.run(
        [sys.executable, "-c", "import velto; print(velto.check_settings())"],
        env={**os.environ, "VELTO_DATA_ROOT": str(tmp_path), **env,
             "PYTHONPATH": str(pathlib.Path(velto.__file__).parents[1])},
        capture_output=True, text=True, check=True,
    )
    assert run.stdout.startswith(printed)
