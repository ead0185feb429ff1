/*
 * Simulates a coin acceptor on a serial line that answers enable, disable and status frames from
 * the kiosk and sends one coin frame for each accepted coin. Frames in both directions use the
 * layout built by frame(). on_receive buffers incoming bytes and cuts them into checked frames,
 * which handle_frame acts on while m_ is held. Test calls such as insert record each coin as taken
 * or returned under the same mutex, then write outside it.
 */
#include "velto_sim/coin_acceptor.h"

namespace velto_sim {

namespace {
constexpr std::uint8_t kStx = 0x90;
constexpr std::uint8_t kEtx = 0x03;
constexpr std::uint8_t kEnable = 0x01;
constexpr std::uint8_t kDisable = 0x02;
constexpr std::uint8_t kStatus = 0x11;
constexpr std::uint8_t kCoin = 0x12;
constexpr std::uint8_t kAck = 0x50;

// The layout is STX, total length, code, data, ETX, then the low byte of the sum of every earlier
// byte; the length counts the five framing bytes plus the data. For report code 1 this gives 0x90
// 0x06 0x12 0x01 0x03, whose sum is 172, so the last byte is 0xAC.
Bytes frame(std::uint8_t code, const Bytes &data) {
    Bytes f{kStx, static_cast<std::uint8_t>(5 + data.size()), code};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(kEtx);
    unsigned sum = 0;
    for (std::uint8_t b : f) sum += b;
    f.push_back(static_cast<std::uint8_t>(sum & 0xFF));
    return f;
}
}  // namespace

CoinAcceptorSim::CoinAcceptorSim() {
    start();
}

CoinAcceptorSim::~CoinAcceptorSim() {
    stop();
}

Bytes CoinAcceptorSim::report(std::uint8_t code) {
    return frame(kCoin, Bytes{code});
}

// Any other value gives 0, which insert and insert_split treat as a coin to hand back.
std::uint8_t CoinAcceptorSim::code_of(int value) {
    switch (value) {
        case 1:
            return 1;
        case 5:
            return 2;
        case 10:
            return 3;
        case 50:
            return 4;
        default:
            return 0;
    }
}

int CoinAcceptorSim::value_of(std::uint8_t code) {
    static const int values[] = {0, 1, 5, 10, 50};
    return code >= 1 && code <= 4 ? values[code] : 0;
}

CoinAcceptorSim &CoinAcceptorSim::enabled(bool on) {
    std::lock_guard<std::mutex> lock(m_);
    enabled_ = on;
    return *this;
}

CoinAcceptorSim &CoinAcceptorSim::silent(bool on) {
    std::lock_guard<std::mutex> lock(m_);
    silent_ = on;
    return *this;
}

// A coin is taken only while the acceptor is enabled and the value is known; otherwise it goes to
// returned_ and nothing is sent for it. All reports from one call go out as a single write after
// the lock is released.
CoinAcceptorSim &CoinAcceptorSim::insert(const std::vector<int> &values) {
    Bytes out;
    {
        std::lock_guard<std::mutex> lock(m_);
        for (int v : values) {
            std::uint8_t code = code_of(v);
            if (!enabled_ || code == 0) {
                returned_.push_back(v);
                continue;
            }
            taken_.push_back(v);
            Bytes r = report(code);
            out.insert(out.end(), r.begin(), r.end());
        }
    }
    if (!out.empty()) write(out);
    return *this;
}

CoinAcceptorSim &CoinAcceptorSim::insert_split(int value, std::size_t first,
                                               std::chrono::milliseconds gap) {
    Bytes r;
    {
        std::lock_guard<std::mutex> lock(m_);
        std::uint8_t code = code_of(value);
        if (!enabled_ || code == 0) {
            returned_.push_back(value);
            return *this;
        }
        taken_.push_back(value);
        r = report(code);
    }
    // Clamping keeps both iterators inside the frame; when first is at or past the size, the whole
    // frame goes at once and the delayed part is empty.
    if (first > r.size()) first = r.size();
    write(Bytes(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(first)));
    write_after(gap, Bytes(r.begin() + static_cast<std::ptrdiff_t>(first), r.end()));
    return *this;
}

// Sends a coin frame for any code without recording a coin, so codes that code_of never produces
// can also be sent.
CoinAcceptorSim &CoinAcceptorSim::report_code(std::uint8_t code) {
    write(report(code));
    return *this;
}

CoinAcceptorSim &CoinAcceptorSim::noise(const Bytes &bytes) {
    write(bytes);
    return *this;
}

void CoinAcceptorSim::handle_frame(const Bytes &f) {
    // This runs with m_ held, from on_receive. A silent acceptor neither answers nor changes its
    // enabled state. f[2] is in range because only frames of at least five bytes get here.
    if (silent_) return;
    switch (f[2]) {
        case kEnable:
            enabled_ = true;
            write(frame(kAck, {}));
            break;
        case kDisable:
            enabled_ = false;
            write(frame(kAck, {}));
            break;
        case kStatus:
            write(f);  // the status answer is the request echoed
            break;
        default:
            break;
    }
}

void CoinAcceptorSim::on_receive(const Bytes &chunk) {
    std::lock_guard<std::mutex> lock(m_);
    pending_.insert(pending_.end(), chunk.begin(), chunk.end());
    // Take whole frames with a good checksum; skip anything else byte by byte.
    while (!pending_.empty()) {
        if (pending_[0] != kStx) {
            pending_.erase(pending_.begin());
            continue;
        }
        if (pending_.size() < 2) break;
        std::size_t len = pending_[1];
        // A length byte under 5 or over 32 cannot start a frame, so only this STX is dropped and
        // the scan goes on.
        if (len < 5 || len > 32) {
            pending_.erase(pending_.begin());
            continue;
        }
        if (pending_.size() < len) break;
        Bytes f(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(len));
        unsigned sum = 0;
        for (std::size_t i = 0; i + 1 < len; ++i) sum += f[i];
        if (f[len - 2] == kEtx && f[len - 1] == static_cast<std::uint8_t>(sum & 0xFF)) {
            handle_frame(f);
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(len));
        } else {
            // On a bad ETX or checksum only the leading byte is dropped, so a real STX inside the
            // rejected bytes can still start a frame.
            pending_.erase(pending_.begin());
        }
    }
}

bool CoinAcceptorSim::is_enabled() const {
    std::lock_guard<std::mutex> lock(m_);
    return enabled_;
}

std::vector<int> CoinAcceptorSim::taken() const {
    std::lock_guard<std::mutex> lock(m_);
    return taken_;
}

int CoinAcceptorSim::taken_value() const {
    std::lock_guard<std::mutex> lock(m_);
    int sum = 0;
    for (int v : taken_) sum += v;
    return sum;
}

std::vector<int> CoinAcceptorSim::returned() const {
    std::lock_guard<std::mutex> lock(m_);
    return returned_;
}

}  // namespace velto_sim
