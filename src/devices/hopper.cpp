// Coin hopper: bare command bytes (no framing, no checksum), one- or two-byte answers.
// A payout is prepared (0x81 + count code), then started (0x10); the hopper answers
// 0x5E when it starts and 0x3E when it has finished.
#include <cstdio>

#include "base/log_internal.h"
#include "devices/hopper_payout.h"
#include "base/device_table.h"
#include "base/line_io.h"
#include "velto/devices.h"

namespace {

constexpr unsigned char kEnterMode = 0x70;
constexpr unsigned char kModeEntered = 0x12;
constexpr unsigned char kReset = 0x73;
constexpr unsigned char kStatus = 0x80;
constexpr unsigned char kReady = 0x02;
constexpr unsigned char kPrepare = 0x81;    // followed by the count code
constexpr unsigned char kCountBase = 0x3F;  // count code = coins + 0x3F (1 -> 0x40)
constexpr unsigned char kCountAll = 0x4A;   // count code of a payout of all coins
constexpr unsigned char kPrepared = 0x02;   // any byte of the answer
constexpr unsigned char kStart = 0x10;
constexpr unsigned char kStarted = 0x5E;   // '^'
constexpr unsigned char kFinished = 0x3E;  // '>'
constexpr unsigned char kErrorCode = 0x72;
constexpr unsigned char kRemaining = 0x71;

// The largest counted payout: 10 coins (0x49); 11 would give kCountAll.
constexpr int kMaxCount = kCountAll - kCountBase - 1;

constexpr int kPollPauseMs = 100;      // after each command and between polls
constexpr int kAnswerPolls = 20;       // about 2 s for an answer
constexpr int kPayoutPolls = 100;      // about 10 s for a counted payout to finish
constexpr int kPayoutAllPolls = 5000;  // about 500 s to empty a hopper

// The hopper's answer to one command.
struct Answer {
    int len = 0;  // bytes of the answer, 0 when none came
    unsigned char bytes[velto::kRecvSize];
};

// Polls up to `polls` times, 100 ms apart, until bytes arrive; logs them as
// "<label>: i=<poll> rx_data= ..". Returns the count read (0 when none came).
int wait_answer(MyPort *port, const char *label, int polls, unsigned char *out) {
    for (int i = 0; i < polls; ++i) {
        int n = velto::line_read(port, out);
        if (n > 0) {
            char head[96];
            std::snprintf(head, sizeof head, "%s: i=%d rx_data=", label, i);
            velto::log_rx_bytes(head, out, n);
            return n;
        }
        velto::pause_ms(kPollPauseMs);
    }
    return 0;
}

// The exchange every hopper command uses: optionally discard what waits, write the
// command, pause 100 ms, then poll up to 20 times for the answer.
Answer exchange(MyPort *port, const char *label, const unsigned char *cmd, int len, bool discard) {
    Answer a;
    if (discard) velto::line_discard(port);
    if (!velto::line_send(port, cmd, len)) return a;
    velto::pause_ms(kPollPauseMs);
    a.len = wait_answer(port, label, kAnswerPolls, a.bytes);
    return a;
}

bool contains(const Answer &a, unsigned char b) {
    for (int i = 0; i < a.len; ++i) {
        if (a.bytes[i] == b) return true;
    }
    return false;
}

// Starts the prepared payout and waits up to `finish_polls` polls for its end.
// `confirmed` tells whether the hopper answered the start: 0x5E first, or a finish report
// as the second byte. Without that answer the kiosk cannot know whether the start reached
// the hopper or only its answer was lost.
int start_payout(MyPort *port, int finish_polls, bool *confirmed) {
    const unsigned char cmd[] = {kStart};
    Answer a = exchange(port, "hopper_accept(1st)", cmd, 1, true);
    const bool started =
        (a.len >= 1 && a.bytes[0] == kStarted) || (a.len >= 2 && a.bytes[1] == kFinished);
    if (confirmed != nullptr) *confirmed = started;
    if (a.len == 0) return 0;
    if (a.len >= 2) {
        if (a.bytes[1] == kFinished) return 1;
        if (a.bytes[0] != kStarted) return 0;
        // Started, and more bytes came with it: they are the hopper's next report and
        // settle the payout as the finish report would. A short payout can jam before
        // the first read; "started" alone must not count it as paid out.
        for (int i = 1; i < a.len; ++i) {
            if (a.bytes[i] == kFinished) return 1;
        }
        return 0;
    }
    if (a.bytes[0] != kStarted) return 0;
    // Started: the finish report comes once the last coin is out.
    Answer end;
    end.len = wait_answer(port, "hopper_accept(2nd)", finish_polls, end.bytes);
    return contains(end, kFinished) ? 1 : 0;
}

// Prepares the payout and, once the hopper acknowledged that, starts it. A prepare that
// got no acknowledgement is never followed by a start: the hopper was not asked to pay.
velto::HopperPayout prepare_and_run(MyPort *port, const char *label, unsigned char count_code,
                                    int finish_polls) {
    velto::HopperPayout p;
    const unsigned char cmd[] = {kPrepare, count_code};
    Answer a = exchange(port, label, cmd, 2, true);
    if (!contains(a, kPrepared)) return p;
    p.prepared = true;
    p.finished = start_payout(port, finish_polls, &p.started);
    return p;
}

// Error code and remaining coins: command mode first (which discards what waits), then
// the query. An answer of length 0 when any step failed.
Answer query(MyPort *port, const char *label, unsigned char cmd) {
    if (hopper_enter_mode(port) != 1) return Answer{};
    const unsigned char bytes[] = {cmd};
    return exchange(port, label, bytes, 1, false);
}

}  // namespace

int hopper_init(MyPort *port, char *device_path) {
    if (port == nullptr || device_path == nullptr) return 0;
    // Every hopper runs the same line mode; the caller names which one by its path.
    return port->open(device_path, velto::device_line_mode(velto::Device::Hopper50)) == 1 ? 1 : 0;
}

int hopper_enter_mode(MyPort *port) {
    const unsigned char cmd[] = {kEnterMode};
    Answer a = exchange(port, "hopper_enter_mode(0x70)", cmd, 1, true);
    return a.len > 0 && a.bytes[0] == kModeEntered ? 1 : 0;
}

int hopper_reset(MyPort *port) {
    velto::line_discard(port);
    int r = hopper_enter_mode(port);
    velto::write_logf("hopper_enter_mode: status=%x\n", static_cast<unsigned>(r));
    if (r != 1) return 0;
    const unsigned char cmd[] = {kReset};
    if (!velto::line_send(port, cmd, 1)) return 0;
    velto::pause_ms(kPollPauseMs);
    velto::line_discard(port);
    return 1;
}

int hopper_status(MyPort *port) {
    const unsigned char cmd[] = {kStatus};
    Answer a = exchange(port, "hopper_status(0x80)", cmd, 1, true);
    return a.len > 0 && a.bytes[0] == kReady ? 1 : 0;
}

velto::HopperPayout velto::hopper_payout(MyPort *port, int count) {
    // Counts above 10 would run into the code for "all coins" and beyond; refuse them
    // rather than empty the hopper by accident.
    if (count < 1 || count > kMaxCount) return HopperPayout{};
    return prepare_and_run(port, "hopper_dispense(0x81,0x4X)",
                           static_cast<unsigned char>(kCountBase + count), kPayoutPolls);
}

velto::HopperPayout velto::hopper_payout_all(MyPort *port) {
    return prepare_and_run(port, "hopper_dispense_all(0x81,0x4A)", kCountAll, kPayoutAllPolls);
}

int hopper_dispense(MyPort *port, int count) {
    return velto::hopper_payout(port, count).finished;
}

int hopper_dispense_all(MyPort *port) {
    return velto::hopper_payout_all(port).finished;
}

int hopper_accept(MyPort *port) {
    return start_payout(port, kPayoutPolls, nullptr);
}

int hopper_accept_all(MyPort *port) {
    return start_payout(port, kPayoutAllPolls, nullptr);
}

int hopper_error_code(MyPort *port) {
    Answer a = query(port, "hopper_error_code(0x72)", kErrorCode);
    // No answer within the polls: there is no code to give.
    return a.len > 0 ? a.bytes[0] : -1;
}

int hopper_remaining_coin(MyPort *port) {
    Answer a = query(port, "hopper_remaining_coin(0x71)", kRemaining);
    return a.len >= 2 ? a.bytes[0] * 256 + a.bytes[1] : -1;
}
