/*
 * Emulates a serial QR scanner driven by 11-byte setting frames that end in 0x50 0x41 and carry a
 * CRC-16/ARC. on_receive buffers incoming bytes and cuts out frames. It records every frame in
 * commands_ and applies the well-formed ones, which switch illumination, the aimer or scanning.
 * After each it writes the configured answer unless silenced. Codes presented by a test wait in
 * codes_ until scanning is on. deliver_locked then schedules them with write_after as text ended
 * by CR LF. Every member is guarded by m_, since on_receive runs on the reader thread while tests
 * configure and inspect.
 */
#include "velto_sim/qr_scanner.h"

#include <algorithm>

namespace velto_sim {

namespace {

// 57 00 <setting> 00 01 00 <value> <crc lo> <crc hi> 50 41
constexpr std::size_t kFrameSize = 11;
constexpr std::uint8_t kHead = 0x57;

QrScannerSim::Setting setting_of(std::uint8_t code) {
    switch (code) {
        case 0x04:
            return QrScannerSim::Setting::Illumination;
        case 0x06:
            return QrScannerSim::Setting::Aimer;
        case 0x76:
            return QrScannerSim::Setting::Scanning;
        default:
            return QrScannerSim::Setting::Unknown;
    }
}

}  // namespace

// Processes bits least significant first with the reflected polynomial 0xA001 and an initial value
// of 0.
unsigned short crc16_arc(const unsigned char *data, std::size_t len) {
    unsigned short crc = 0;
    for (std::size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

QrScannerSim::QrScannerSim() = default;

QrScannerSim::~QrScannerSim() {
    stop();
}

QrScannerSim &QrScannerSim::present(const std::string &code) {
    std::lock_guard<std::mutex> lock(m_);
    // An unsplit code has no second part and no gap.
    codes_.push_back({code, "", std::chrono::milliseconds(0)});
    // While scanning is already on, a new code is scheduled at once. Otherwise it waits for the
    // scanning command.
    if (scanning_) deliver_locked();
    return *this;
}

QrScannerSim &QrScannerSim::present_split(const std::string &first, const std::string &second,
                                          std::chrono::milliseconds gap) {
    std::lock_guard<std::mutex> lock(m_);
    codes_.push_back({first, second, gap});
    if (scanning_) deliver_locked();
    return *this;
}

QrScannerSim &QrScannerSim::read_delay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(m_);
    delay_ = delay;
    return *this;
}

QrScannerSim &QrScannerSim::silent(bool on) {
    std::lock_guard<std::mutex> lock(m_);
    silent_ = on;
    return *this;
}

QrScannerSim &QrScannerSim::answer(const Bytes &bytes) {
    std::lock_guard<std::mutex> lock(m_);
    answer_ = bytes;
    return *this;
}

void QrScannerSim::on_scan(std::function<void(const std::string &)> fn) {
    std::lock_guard<std::mutex> lock(m_);
    on_scan_ = std::move(fn);
}

bool QrScannerSim::illumination() const {
    std::lock_guard<std::mutex> lock(m_);
    return light_;
}

bool QrScannerSim::aimer() const {
    std::lock_guard<std::mutex> lock(m_);
    return aimer_;
}

bool QrScannerSim::scanning() const {
    std::lock_guard<std::mutex> lock(m_);
    return scanning_;
}

std::vector<QrScannerSim::Command> QrScannerSim::commands() const {
    std::lock_guard<std::mutex> lock(m_);
    return commands_;
}

std::size_t QrScannerSim::pending() const {
    std::lock_guard<std::mutex> lock(m_);
    return codes_.size();
}

void QrScannerSim::on_receive(const Bytes &chunk) {
    std::lock_guard<std::mutex> lock(m_);
    rx_.insert(rx_.end(), chunk.begin(), chunk.end());
    for (;;) {
        // Resynchronise on the frame head; stray bytes before it are ignored.
        auto head = std::find(rx_.begin(), rx_.end(), kHead);
        rx_.erase(rx_.begin(), head);
        // A partial frame stays in rx_ until the next chunk completes it.
        if (rx_.size() < kFrameSize) return;
        Bytes f(rx_.begin(), rx_.begin() + kFrameSize);
        // Dropping just the head byte lets the search find a later 0x57 inside this candidate.
        if (f[9] != 0x50 || f[10] != 0x41) {
            rx_.erase(rx_.begin());  // not a frame after all
            continue;
        }
        rx_.erase(rx_.begin(), rx_.begin() + kFrameSize);
        // The checksum covers bytes 0..6 and is sent low byte first in bytes 7 and 8.
        unsigned short crc = crc16_arc(f.data(), 7);
        Command c{setting_of(f[2]), f[6], crc == (f[7] | (f[8] << 8))};
        // Frames with a bad checksum or an unknown setting are still recorded, so tests can see
        // them.
        commands_.push_back(c);
        // A frame that fails its check or names no setting is ignored, as the device
        // ignores line noise.
        if (!c.crc_ok || c.setting == Setting::Unknown) continue;
        apply(c);
        if (!silent_) write(answer_);
        // Turning scanning on sends any codes presented before it.
        if (scanning_) deliver_locked();
    }
}

void QrScannerSim::apply(const Command &c) {
    switch (c.setting) {
        case Setting::Illumination:
            // Only value 1 switches a setting on. Every other value switches it off.
            light_ = c.value == 1;
            break;
        case Setting::Aimer:
            aimer_ = c.value == 1;
            break;
        case Setting::Scanning:
            scanning_ = c.value == 1;
            break;
        case Setting::Unknown:
            break;
    }
}

// Sends every waiting code while scanning runs. Caller holds m_.
void QrScannerSim::deliver_locked() {
    // Delays accumulate across the queue. With delay_ 100 ms, code A goes at 100 ms and code B at
    // 200 ms. For a split code with gap 50 ms, the first part goes at 100, the rest at 150, and
    // the next code at 250.
    auto at = delay_;
    while (!codes_.empty()) {
        Code code = codes_.front();
        codes_.pop_front();
        // The callback gets the whole text without CR LF when the code is scheduled, not when it
        // is written.
        if (on_scan_) on_scan_(code.first + code.second);
        if (code.second.empty()) {
            std::string text = code.first + "\r\n";
            write_after(at, Bytes(text.begin(), text.end()));
        } else {
            write_after(at, Bytes(code.first.begin(), code.first.end()));
            std::string rest = code.second + "\r\n";
            write_after(at + code.gap, Bytes(rest.begin(), rest.end()));
            at += code.gap;
        }
        at += delay_;
    }
}

}  // namespace velto_sim
