// The host's own services: its lines in the library's log, a snapshot of one device, and
// the sentence of a result code.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/device_state.h"
#include "base/device_table.h"
#include "devices/acceptor_state.h"
#include "velto/api_cash.h"
#include "velto/api_host.h"
#include "velto/api_results.h"
#include "velto/base.h"
#include "velto/devices.h"

namespace {

using velto::Device;
using velto::Readiness;

static_assert(static_cast<int>(Readiness::NotStarted) == VELTO_DEVICE_NOT_STARTED &&
                  static_cast<int>(Readiness::Disabled) == VELTO_DEVICE_DISABLED &&
                  static_cast<int>(Readiness::Ready) == VELTO_DEVICE_READY &&
                  static_cast<int>(Readiness::NotReady) == VELTO_DEVICE_NOT_READY,
              "the readiness the host reads is the library's own");
static_assert(velto::kDeviceCount == VELTO_DEVICE_COUNT, "one number per device");
static_assert(velto::kReadinessTextSize == VELTO_REPORT_TEXT_SIZE, "the failure text fits");

// "host: " + the host's line + newline + NUL.
constexpr char kHostPrefix[] = "host: ";
constexpr std::size_t kHostLineSize = sizeof kHostPrefix - 1 + VELTO_HOST_LINE_MAX + 2;

bool is_hopper(Device d) {
    return d == Device::Hopper50 || d == Device::Hopper10 || d == Device::Hopper5 ||
           d == Device::Hopper1;
}

// Asks a ready device for its state; the caller holds the device's line lock.
void query(Device d, velto_device_status *out) {
    MyPort *port = &velto::device_port(d);
    if (is_hopper(d)) {
        int ready = hopper_status(port);
        int code = hopper_error_code(port);
        int owed = hopper_remaining_coin(port);
        // hopper_status gives 0 both for "not ready" and for no answer: the other two
        // queries tell whether the hopper spoke at all.
        out->answered = (code >= 0 || owed >= 0 || ready == 1) ? 1 : 0;
        out->hopper_ready = out->answered ? (ready == 1 ? 1 : 0) : -1;
        out->hopper_error_code = code;
        out->hopper_coins_owed = owed;
    } else if (d == Device::Bill) {
        // The status exchange drops what waits on the line, and while intake may be on
        // that could be a note's escrow message: the acceptor is asked only when the last
        // command it was sent switched intake off. Otherwise that command tells.
        const int last = velto::bill_intake();
        if (last != 0) {
            out->intake = last == 1 ? VELTO_INTAKE_ENABLED : VELTO_INTAKE_UNKNOWN;
            return;
        }
        int b = velto::bill_status_byte(port);
        out->status_byte = b;
        out->answered = b >= 0 ? 1 : 0;
        out->intake = b == velto::kBillStatusEnabled    ? VELTO_INTAKE_ENABLED
                      : b == velto::kBillStatusDisabled ? VELTO_INTAKE_DISABLED
                                                        : VELTO_INTAKE_UNKNOWN;
    } else if (d == Device::Coin) {
        out->answered = coin_status(port) == 1 ? 1 : 0;
        int intake = velto::coin_intake();
        out->intake = intake == 1   ? VELTO_INTAKE_ENABLED
                      : intake == 0 ? VELTO_INTAKE_DISABLED
                                    : VELTO_INTAKE_UNKNOWN;
    }
}

}  // namespace

extern "C" {

int ruva_log_line(const char *text) {
    if (text == nullptr) return VELTO_FAILED;
    std::size_t n = std::strcspn(text, "\r\n");
    if (n > VELTO_HOST_LINE_MAX) n = VELTO_HOST_LINE_MAX;
    char line[kHostLineSize];
    std::snprintf(line, sizeof line, "%s%.*s\n", kHostPrefix, static_cast<int>(n), text);
    write_log(line);
    return VELTO_OK;
}

int ruva_device_status(int device, struct velto_device_status *out) {
    if (out == nullptr || device < 0 || device >= VELTO_DEVICE_COUNT) return VELTO_FAILED;
    const Device d = static_cast<Device>(device);
    std::memset(out, 0, sizeof *out);
    out->device = device;
    out->state = static_cast<int>(velto::readiness(d));
    velto::readiness_text(d, out->text, sizeof out->text);
    out->hopper_ready = -1;
    out->hopper_error_code = -1;
    out->hopper_coins_owed = -1;
    out->intake = VELTO_INTAKE_UNKNOWN;
    out->status_byte = -1;
    // Only a device start-up found ready is asked; nothing else is sent anything.
    if (velto::readiness(d) != velto::Readiness::Ready) return VELTO_OK;
    if (!is_hopper(d) && d != Device::Bill && d != Device::Coin) return VELTO_OK;
    std::unique_lock<std::mutex> line(velto::device_lock(d), std::try_to_lock);
    if (!line.owns_lock()) {
        out->busy = 1;
        return VELTO_OK;
    }
    query(d, out);
    return VELTO_OK;
}

const char *ruva_result_text(int code) {
    switch (code) {
        case VELTO_OK:
            return "Done.";
        case VELTO_FAILED:
            return "The request failed; nothing was done that needs accounting for.";
        case VELTO_CHANGE_UNKNOWN:
            return "The change may have been paid out: do not ask again, an operator must "
                   "check the cash machine.";
        case VELTO_NOT_READY:
            return "The device this needs is out of order or disabled; nothing was sent to it.";
        case VELTO_NO_CONFIG:
            return "The configuration file config.ini is missing; nothing was started.";
        case VELTO_BAD_SETTINGS:
            return "A deployment setting is not sound; nothing was started.";
        case VELTO_NO_UDP:
            return "The network endpoint could not be set up; restart the kiosk program.";
        case VELTO_ALREADY_STARTED:
            return "The library was already started in this program; nothing was changed.";
        case VELTO_CARD_DECLINED:
            return "The card terminal declined the payment.";
        case VELTO_CARD_TIMED_OUT:
            return "The card terminal did not answer in time.";
        case VELTO_CARD_LINK_ERROR:
            return "The line to the card terminal failed.";
        case VELTO_CARD_REFUSED:
            return "The card payment was refused before anything was sent.";
        case VELTO_CHANNEL_NO_KEY:
            return "The cash channel works, but a board holds no key: its messages are not "
                   "authenticated.";
        case VELTO_CHANNEL_KEY_MISMATCH:
            return "The kiosk and the cash machine hold different keys.";
        case VELTO_CHANNEL_NO_ANSWER:
            return "The cash machine did not answer.";
        default:
            return "Unknown result code.";
    }
}

}  // extern "C"
