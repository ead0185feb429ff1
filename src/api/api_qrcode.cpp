// ruva_read_qrcode: one complete, timed read of a QR code for the host.
#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "base/device_state.h"
#include "base/line_io.h"
#include "base/trace.h"
#include "velto/api_qrcode.h"
#include "velto/api_results.h"
#include "velto/qrcode.h"

namespace {

constexpr int kAfterLightOnUs = 100000;  // illumination settles before the aimer
constexpr int kAfterStartUs = 200000;    // scanning settles before polling
constexpr int kPollPeriodUs = 100000;    // between reads while waiting for a code
constexpr int kBeforeTargetOffUs = 100000;
// Receive area; one read fills at most 255 bytes of it, so the text always ends in NUL.
constexpr std::size_t kReceiveSize = 1024;
// The caller's area: at most 255 code characters and the NUL.
constexpr std::size_t kOutputSize = 256;

}  // namespace

int ruva_read_qrcode(int timeout, char *out) {
    if (out == nullptr) return -1;
    velto::DeviceUse scanner(velto::Device::Qrcode);
    if (!scanner) return VELTO_NOT_READY;

    qrcode_lighton(&Comport_qrcode);
    velto::pause_us(kAfterLightOnUs);
    qrcode_targeton(&Comport_qrcode);
    qrcode_start(&Comport_qrcode);
    velto::pause_us(kAfterStartUs);

    // The limit counts whole seconds from here, on the monotonic clock: a step of the
    // wall clock during the wait neither holds the kiosk nor ends the read early.
    const velto::Deadline limit = velto::Deadline::whole_seconds(timeout);
    unsigned char rx[kReceiveSize];
    std::memset(rx, 0, sizeof rx);
    int n = 0;
    for (;;) {
        if (limit.passed()) {
            qrcode_lightoff(&Comport_qrcode);
            qrcode_stop(&Comport_qrcode);
            return -1;
        }
        n = velto::line_read(&Comport_qrcode, rx);
        if (n > 0) break;
        velto::pause_us(kPollPeriodUs);
    }

    // Only this first read counts; the code ends at its first CR or LF.
    velto::trace("Recv(Start): ");
    for (std::size_t i = 0; i < kReceiveSize && rx[i] != 0; ++i) {
        if (rx[i] == '\r' || rx[i] == '\n') rx[i] = 0;
    }
    for (int i = 0; i < n; ++i) velto::trace("%02X ", rx[i]);
    velto::trace("\n");

    std::size_t len = strnlen(reinterpret_cast<const char *>(rx), kOutputSize - 1);
    std::memcpy(out, rx, len);
    out[len] = '\0';

    qrcode_lightoff(&Comport_qrcode);
    velto::pause_us(kBeforeTargetOffUs);
    qrcode_targetoff(&Comport_qrcode);
    qrcode_stop(&Comport_qrcode);
    return 0;
}
