// Coin acceptor: framed messages 90 <length> <code> [data] 03 <sum>, where sum is the
// low byte of the sum of every byte before it. Each accepted coin is reported on its own
// (90 06 12 <coin code> 03 <sum>); reports may arrive split over reads or several in one.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/trace.h"
#include "base/device_table.h"
#include "base/line_io.h"
#include "devices/acceptor_state.h"
#include "velto/devices.h"

unsigned char rx_coin_buffer[65536];
int rx_coin_buffer_len = 0;

namespace {

constexpr int kFrameLen = 5;  // 90 05 <code> 03 <sum>
constexpr unsigned char kEnableFrame[kFrameLen] = {0x90, 0x05, 0x01, 0x03, 0x99};
constexpr unsigned char kDisableFrame[kFrameLen] = {0x90, 0x05, 0x02, 0x03, 0x9A};
constexpr unsigned char kStatusFrame[kFrameLen] = {0x90, 0x05, 0x11, 0x03, 0xA9};
constexpr unsigned char kAckFrame[kFrameLen] = {0x90, 0x05, 0x50, 0x03, 0xE8};
// The acceptor answers a status request by echoing it.
constexpr const unsigned char *kStatusAnswer = kStatusFrame;

// A coin report: 90 06 12 <code> 03 <sum>; the last two bytes are not examined.
constexpr int kReportLen = 6;
constexpr unsigned char kReportHead[3] = {0x90, 0x06, 0x12};

struct Coin {
    unsigned char code;
    int value;
};
constexpr Coin kCoins[] = {{1, 1}, {2, 5}, {3, 10}, {4, 50}};

constexpr int kAnswerPauseMs = 100;
constexpr int kSecondReadPauseMs = 200;

// One poll examines the carry-over bytes followed by one read in a 2048-byte work area.
// The carry-over is therefore held to 2048 - 255 bytes, so that it and the largest read
// always fit. Trimming drops the oldest bytes only: every position more than 5 bytes
// before the end has already been examined with a whole report's length in view, so
// those bytes can never start a report and dropping them loses no coin.
constexpr int kWorkSize = 2048;
constexpr int kCarryCap = kWorkSize - velto::kRecvSize;
static_assert(kCarryCap >= kReportLen - 1, "the carry-over must hold a partial report");
static_assert(kCarryCap <= static_cast<int>(sizeof rx_coin_buffer), "store too small");

int coin_value(unsigned char code) {
    for (const Coin &c : kCoins) {
        if (c.code == code) return c.value;
    }
    return 0;
}

void keep_carry_over(const unsigned char *bytes, int len) {
    if (len > kCarryCap) {
        bytes += len - kCarryCap;
        len = kCarryCap;
    }
    std::memmove(rx_coin_buffer, bytes, static_cast<std::size_t>(len));
    rx_coin_buffer_len = len;
}

// Hands bytes that a command exchange read off the line to the next coin_polling. The
// acceptor reports coins whenever they drop, so the line may hold a report in front of
// or behind a command's answer; a coin taken by the acceptor must still be counted.
void set_aside(const unsigned char *bytes, int len) {
    if (len <= 0) return;
    unsigned char joined[kWorkSize];
    int carried = rx_coin_buffer_len;
    if (carried < 0 || carried > kCarryCap) carried = 0;
    std::memcpy(joined, rx_coin_buffer, static_cast<std::size_t>(carried));
    std::memcpy(joined + carried, bytes, static_cast<std::size_t>(len));
    keep_carry_over(joined, carried + len);
}

// Sends a 5-byte command frame and checks that the reply starts with `expected`.
// With second_read_note, an empty first read is followed by one more read 200 ms later.
// What waited on the line before the command, and whatever came with the reply besides
// the expected answer, is set aside for coin_polling.
int command(MyPort *port, const unsigned char *frame, const unsigned char *expected,
            const char *second_read_note) {
    unsigned char rx[velto::kRecvSize];
    set_aside(rx, velto::line_read(port, rx));
    if (!velto::line_send(port, frame, kFrameLen)) return 0;
    velto::pause_ms(kAnswerPauseMs);
    int n = velto::line_read(port, rx);
    if (n <= 0 && second_read_note != nullptr) {
        velto::trace_puts(second_read_note);
        velto::pause_ms(kSecondReadPauseMs);
        n = velto::line_read(port, rx);
    }
    bool ok = n >= kFrameLen && std::memcmp(rx, expected, kFrameLen) == 0;
    if (ok) {
        set_aside(rx + kFrameLen, n - kFrameLen);
    } else {
        set_aside(rx, n);
    }
    return ok ? 1 : 0;
}

// The last intake command the acceptor acknowledged, for the status snapshot.
std::atomic<int> g_intake{-1};

}  // namespace

int coin_init(MyPort *port) {
    return velto::open_device(port, velto::Device::Coin);
}

int coin_enable(MyPort *port) {
    int r = command(port, kEnableFrame, kAckFrame, "coin_enable: recv(second)");
    if (r == 1) g_intake.store(1);
    return r;
}

int coin_disable(MyPort *port) {
    int r = command(port, kDisableFrame, kAckFrame, "coin_disable: recv(second)");
    if (r == 1) g_intake.store(0);
    return r;
}

int velto::coin_intake() {
    return g_intake.load();
}

int coin_status(MyPort *port) {
    return command(port, kStatusFrame, kStatusAnswer, nullptr);
}

int coin_reset(MyPort *port) {
    if (coin_disable(port) != 1) return 0;
    return coin_enable(port) == 1 ? 1 : 0;
}

int coin_polling(MyPort *port) {
    unsigned char rx[velto::kRecvSize];
    int n = velto::line_read(port, rx);
    int carried = rx_coin_buffer_len;
    if (carried < 0 || carried > kCarryCap) carried = 0;  // never trust a bad length
    // Nothing new: only bytes that a command exchange set aside can hold a whole report
    // (a poll's own leftovers never do), so look at the carry-over only then.
    if (n <= 0) {
        if (carried < kReportLen) return 0;
        n = 0;
    }

    // The carry-over first, then the new bytes.
    unsigned char work[kWorkSize];
    std::memcpy(work, rx_coin_buffer, static_cast<std::size_t>(carried));
    std::memcpy(work + carried, rx, static_cast<std::size_t>(n));
    int len = carried + n;

    if (len <= kReportLen - 1) {
        keep_carry_over(work, len);
        return 0;
    }

    int total = 0;
    int mark = 0;  // end of the bytes consumed by recognised reports
    int p = 0;
    while (p + kReportLen <= len) {
        int value = 0;
        if (std::memcmp(work + p, kReportHead, sizeof kReportHead) == 0) {
            value = coin_value(work[p + 3]);
        }
        if (value > 0) {
            total += value;
            p += kReportLen;
            mark = p;
        } else {
            ++p;
        }
    }
    keep_carry_over(work + mark, len - mark);
    return total;
}
