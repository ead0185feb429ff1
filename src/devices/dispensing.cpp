// Change dispensing per hopper: pick the hopper, make sure it is ready, pay out, and
// work out from the hopper's remaining-coin count how many coins actually came out.
#include <cstdio>

#include "base/device_table.h"
#include "base/line_io.h"
#include "base/log_internal.h"
#include "devices/hopper_payout.h"
#include "velto/devices.h"
#include "velto/net.h"

namespace {

constexpr int kReadyChecks = 3;
constexpr int kNotReadyPauseS = 6;  // after each failed status check and reset
constexpr int kMaxCount = 10;       // the largest payout a hopper takes in one go
// A payout of all coins is counted against this many coins; the hopper's remaining
// count afterwards is the part of it not paid out.
constexpr int kAllCoins = 500;
// The "start not confirmed" lines: about 100 characters of text and four numbers of up
// to 11 characters each.
constexpr int kUnconfirmedLineSize = 192;

// Hopper ids 0..3: NT$50, NT$10, NT$5, NT$1, the first four devices of the table.
MyPort *hopper_port(int id) {
    if (id < 0 || id > static_cast<int>(velto::Device::Hopper1)) return nullptr;
    return &velto::device_port(static_cast<velto::Device>(id));
}

bool hopper_ready(MyPort *port) {
    for (int i = 0; i < kReadyChecks; ++i) {
        if (hopper_status(port) == 1) return true;
        hopper_reset(port);
        velto::pause_s(kNotReadyPauseS);
    }
    return false;
}

// A payout whose start the hopper never confirmed: the start may not have reached it
// (nothing paid) or only its answer was lost (coins paid), and the kiosk cannot tell which.
// Nothing is counted as paid; the line, with the hopper's counts, goes to the log and to
// the PMS so that an operator can count that hopper and settle the difference.
void report_unconfirmed_start(char *line) {
    velto::write_logf("%s", line);
    send_pms_message(line);  // takes the newline off for the report
}

}  // namespace

int exec_hopper_return(int id, int count, int *paid) {
    int scratch = 0;
    if (paid == nullptr) paid = &scratch;
    velto::write_logf("exec_hopper_return: id=%d ea=%d\n", id, count);
    *paid = 0;
    MyPort *port = hopper_port(id);
    if (port == nullptr) return -1;
    // Nothing owed: done without touching the hopper. More than 10 coins (or a negative
    // count) has no count code of its own; refuse it rather than empty the hopper.
    if (count == 0) return 0;
    if (count < 0 || count > kMaxCount) return -1;
    if (!hopper_ready(port)) return -2;

    const velto::HopperPayout payout = velto::hopper_payout(port, count);
    if (payout.finished == 1) {
        *paid = count;
        return 0;
    }
    int e = hopper_error_code(port);
    velto::write_logf("exec_hopper_return: hopper_error_code=%d\n", e);
    int r = hopper_remaining_coin(port);
    velto::write_logf("exec_hopper_return: hopper_remaining_coin=%d\n", r);
    if (!payout.prepared) {
        // The prepare command was lost or refused, so no start went out and no coin came
        // out. The remaining count is still the previous payout's (0 after one that
        // finished) and says nothing about this one.
        velto::write_logf("exec_hopper_return: prepare not acknowledged, payout not started\n");
        return -2;
    }
    if (!payout.started) {
        char line[kUnconfirmedLineSize];
        std::snprintf(line, sizeof line,
                      "exec_hopper_return: start not confirmed: id=%d ea=%d hopper_error_code=%d "
                      "hopper_remaining_coin=%d, not counted as paid\n",
                      id, count, e, r);
        report_unconfirmed_start(line);
        return -2;
    }
    // From here on the hopper confirmed the start, so its remaining count is this payout's.
    if (r == 0) {
        *paid = count;  // the finish report was lost, but every coin came out
        return 0;
    }
    if (r < 0) return -2;
    // The hopper may report more coins owed than were asked for (a left-over count of
    // an earlier payout): then none of this payout can be shown to have come out.
    *paid = r < count ? count - r : 0;
    return -3;
}

int exec_hopper_return_all(int id, int *paid) {
    int scratch = 0;
    if (paid == nullptr) paid = &scratch;
    *paid = -1;
    MyPort *port = hopper_port(id);
    if (port == nullptr) return 0;
    if (!hopper_ready(port)) return 0;
    const velto::HopperPayout payout = velto::hopper_payout_all(port);
    int r = hopper_remaining_coin(port);
    velto::write_logf("exec_hopper_return_all: hopper_remaining_coin=%d\n", r);
    if (!payout.prepared) {
        // Never asked to pay (prepare lost or refused): no coin came out, whatever the
        // remaining count left by the previous payout says.
        velto::write_logf("exec_hopper_return_all: prepare not acknowledged, payout not started\n");
        *paid = 0;
        return 0;
    }
    if (!payout.started) {
        char line[kUnconfirmedLineSize];
        std::snprintf(
            line, sizeof line,
            "exec_hopper_return_all: start not confirmed: id=%d hopper_remaining_coin=%d, "
            "not counted as paid\n",
            id, r);
        report_unconfirmed_start(line);
        *paid = 0;
        return 0;
    }
    const int d = payout.finished;
    // Without a remaining count the number paid out is unknown: -1, not 500 - (-1).
    if (r < 0) {
        *paid = -1;
    } else {
        *paid = r < kAllCoins ? kAllCoins - r : 0;
    }
    return d;
}
