"""The ctypes structures and numbers against the C headers, compiled with the system's
C compiler: a field moved or resized in a header fails here, not in a payment."""

from __future__ import annotations

import ctypes
import os
import pathlib
import shutil
import subprocess

import pytest

import velto
from velto import _lib

INCLUDE = pathlib.Path(
    os.environ.get("VELTO_INCLUDE_DIR") or pathlib.Path(__file__).resolve().parents[2] / "include"
)

STRUCTS = {
    "velto_device_report": _lib.DeviceReportC,
    "velto_start_report": _lib.StartReportC,
    "velto_device_status": _lib.DeviceStatusC,
    "velto_card_result": _lib.CardResultC,
}

# Header macro -> the package's value.
NUMBERS = {
    **{f"VELTO_{r.name}": int(r) for r in velto.Result},
    **{f"VELTO_DEVICE_{d.name}": int(d) for d in velto.Device},
    "VELTO_DEVICE_COUNT": _lib.DEVICE_COUNT,
    "VELTO_REPORT_TEXT_SIZE": _lib.REPORT_TEXT_SIZE,
    "VELTO_REASON_SIZE": _lib.REASON_SIZE,
    "VELTO_EPAY_RESULT_LEN": _lib.EPAY_RESULT_LEN,
    "VELTO_CARD_PATH_SIZE": _lib.CARD_PATH_SIZE,
    "VELTO_EPAY_TYPE_CARD": _lib.EPAY_TYPE_CARD,
    "VELTO_DEVICE_NOT_STARTED": 0,
    "VELTO_DEVICE_DISABLED": 1,
    "VELTO_DEVICE_READY": 2,
    "VELTO_DEVICE_NOT_READY": 3,
    "VELTO_INTAKE_UNKNOWN": -1,
    "VELTO_INTAKE_DISABLED": 0,
    "VELTO_INTAKE_ENABLED": 1,
}


@pytest.fixture(scope="module")
def header_values(tmp_path_factory: pytest.TempPathFactory) -> dict[str, int]:
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None or not (INCLUDE / "velto" / "api_host.h").exists():
        pytest.skip("needs a C compiler and the headers (VELTO_INCLUDE_DIR)")
    lines = []
    for name, struct in STRUCTS.items():
        lines.append(f'printf("sizeof {name} %zu\\n", sizeof(struct {name}));')
        for field, *_ in struct._fields_:
            lines.append(
                f'printf("offsetof {name}.{field} %zu\\n", offsetof(struct {name}, {field}));'
            )
    for macro in NUMBERS:
        lines.append(f'printf("{macro} %d\\n", (int)({macro}));')
    src = tmp_path_factory.mktemp("layout") / "layout.c"
    src.write_text(
        "#include <stddef.h>\n#include <stdio.h>\n#include <velto/api_host.h>\n"
        "#include <velto/api_epay.h>\n#include <velto/api_results.h>\n"
        "int main(void) {\n" + "\n".join(lines) + "\nreturn 0;\n}\n"
    )
    exe = src.with_suffix("")
    subprocess.run([cc, "-I", str(INCLUDE), "-o", str(exe), str(src)], check=True)
    printed = subprocess.run([str(exe)], check=True, capture_output=True, text=True).stdout
    return {k: int(v) for k, v in (line.rsplit(" ", 1) for line in printed.splitlines())}


@pytest.mark.parametrize("name", sorted(STRUCTS))
def test_structures_match_the_headers(header_values: dict[str, int], name: str) -> None:
    struct = STRUCTS[name]
    assert ctypes.sizeof(struct) == header_values[f"sizeof {name}"]
    for field, *_ in struct._fields_:
        assert getattr(struct, field).offset == header_values[f"offsetof {name}.{field}"], field


def test_numbers_match_the_headers(header_values: dict[str, int]) -> None:
    assert {k: header_values[k] for k in NUMBERS} == NUMBERS
