/*
 * Simulates a coin hopper driven by single command bytes: enter command mode, reset, status,
 * prepare followed by a count byte, start, error code and remaining count. handle decodes each
 * byte under the mutex, and start_payout pays out the last prepared count. The finished or jam
 * report follows after coin_time_ for each coin paid. Setters arm a one-shot fault in next_, which
 * the next start with a prepared count resets, or counters of commands to lose.
 */
#include "velto_sim/hopper.h"

#include <algorithm>

namespace velto_sim {

namespace {
constexpr std::uint8_t kEnterMode = 0x70;
constexpr std::uint8_t kModeEntered = 0x12;
constexpr std::uint8_t kReset = 0x73;
constexpr std::uint8_t kStatus = 0x80;
constexpr std::uint8_t kReady = 0x02;
constexpr std::uint8_t kNotReady = 0x00;
constexpr std::uint8_t kPrepare = 0x81;
constexpr std::uint8_t kPrepared = 0x02;
constexpr std::uint8_t kCountBase = 0x3F;
constexpr std::uint8_t kCountAll = 0x4A;
constexpr std::uint8_t kStart = 0x10;
constexpr std::uint8_t kStarted = 0x5E;
constexpr std::uint8_t kFinished = 0x3E;
constexpr std::uint8_t kErrorCode = 0x72;
constexpr std::uint8_t kRemaining = 0x71;
// A payout of all coins counts against this many coins.
constexpr int kAllCoins = 500;
}  // namespace

HopperSim::HopperSim() {
    start();
}

HopperSim::~HopperSim() {
    stop();
}

HopperSim &HopperSim::load(int coins) {
    std::lock_guard<std::mutex> lock(m_);
    coins_ = coins;
    return *this;
}

HopperSim &HopperSim::jam_after(int k) {
    std::lock_guard<std::mutex> lock(m_);
    next_ = Next::Jam;
    jam_after_ = k;
    return *this;
}

HopperSim &HopperSim::call_off_jam() {
    std::lock_guard<std::mutex> lock(m_);
    if (next_ == Next::Jam) next_ = Next::Normal;
    return *this;
}

HopperSim &HopperSim::fail_start_but_pay() {
    std::lock_guard<std::mutex> lock(m_);
    next_ = Next::FailStart;
    return *this;
}

HopperSim &HopperSim::stall_after_start() {
    std::lock_guard<std::mutex> lock(m_);
    next_ = Next::Stall;
    return *this;
}

HopperSim &HopperSim::lose_next_start_answers() {
    std::lock_guard<std::mutex> lock(m_);
    next_ = Next::LoseAnswers;
    return *this;
}

HopperSim &HopperSim::lose_next_prepare() {
    std::lock_guard<std::mutex> lock(m_);
    ++lose_prepares_;
    return *this;
}

HopperSim &HopperSim::lose_next_start() {
    std::lock_guard<std::mutex> lock(m_);
    ++lose_starts_;
    return *this;
}

HopperSim &HopperSim::silent(bool on) {
    std::lock_guard<std::mutex> lock(m_);
    silent_ = on;
    return *this;
}

HopperSim &HopperSim::ready_after_resets(int resets) {
    std::lock_guard<std::mutex> lock(m_);
    resets_needed_ = resets;
    return *this;
}

HopperSim &HopperSim::not_ready() {
    std::lock_guard<std::mutex> lock(m_);
    never_ready_ = true;
    return *this;
}

HopperSim &HopperSim::coin_time(std::chrono::milliseconds t) {
    std::lock_guard<std::mutex> lock(m_);
    coin_time_ = t;
    return *this;
}

HopperSim &HopperSim::remaining(int coins) {
    std::lock_guard<std::mutex> lock(m_);
    remaining_ = coins;
    return *this;
}

HopperSim &HopperSim::jam_stays() {
    std::lock_guard<std::mutex> lock(m_);
    jam_stays_ = true;
    return *this;
}

HopperSim &HopperSim::clear_jam() {
    std::lock_guard<std::mutex> lock(m_);
    stuck_ = false;
    jam_stays_ = false;
    return *this;
}

HopperSim &HopperSim::no_command_mode(bool on) {
    std::lock_guard<std::mutex> lock(m_);
    no_mode_ = on;
    return *this;
}

int HopperSim::coins() const {
    std::lock_guard<std::mutex> lock(m_);
    return coins_;
}

int HopperSim::paid_out() const {
    std::lock_guard<std::mutex> lock(m_);
    return paid_;
}

int HopperSim::payouts() const {
    std::lock_guard<std::mutex> lock(m_);
    return payouts_;
}

int HopperSim::resets() const {
    std::lock_guard<std::mutex> lock(m_);
    return resets_;
}

bool HopperSim::in_command_mode() const {
    std::lock_guard<std::mutex> lock(m_);
    return command_mode_;
}

int HopperSim::lost_prepares() const {
    std::lock_guard<std::mutex> lock(m_);
    return lost_prepares_;
}

int HopperSim::lost_starts() const {
    std::lock_guard<std::mutex> lock(m_);
    return lost_starts_;
}

void HopperSim::on_receive(const Bytes &chunk) {
    std::lock_guard<std::mutex> lock(m_);
    for (std::uint8_t b : chunk) handle(b);
}

void HopperSim::start_payout() {
    // Every start counts as a payout, including one with nothing prepared.
    ++payouts_;
    if (prepared_ == 0) {
        write(Bytes{kNotReady});  // nothing prepared
        return;
    }
    int want = prepared_;
    prepared_ = 0;
    // Each prepared count is used once. For example, with 5 prepared and 3 loaded, can is 3 and
    // remaining_ is 2; a counted payout then sets error 0x01 and sends kJamReport after three coin
    // times.
    int can = std::min(want, coins_);
    Next mode = next_;
    next_ = Next::Normal;
    // A jam limits the payout to jam_after_ coins, and resetting next_ makes any fault apply to
    // this start only.
    if (mode == Next::Jam) can = std::min(can, jam_after_);

    // Coins leave the hopper before an answer is chosen, so a failed start, a stall or lost
    // answers still pay out.
    coins_ -= can;
    paid_ += can;
    remaining_ = want - can;
    auto duration = coin_time_ * can;

    if (mode == Next::FailStart) {
        write(Bytes{0x00});
        return;
    }
    const bool answers = mode != Next::LoseAnswers;
    if (answers) write(Bytes{kStarted});
    if (mode == Next::Stall) return;
    // Emptying the hopper ends well when it runs dry; a counted payout does not.
    bool dry_is_done = all_ && mode != Next::Jam;
    all_ = false;
    if (can < want && !dry_is_done) {
        // Jammed, or ran dry: the coins still owed stay in the remaining count.
        error_ = mode == Next::Jam ? kJamError : 0x01;
        if (mode == Next::Jam && jam_stays_) stuck_ = true;
        if (answers) write_after(duration, Bytes{kJamReport});
        return;
    }
    error_ = 0;
    if (answers) write_after(duration, Bytes{kFinished});
}

void HopperSim::handle(std::uint8_t b) {
    // A prepare command lost on the line: neither byte reaches the device.
    if (losing_count_) {
        losing_count_ = false;
        return;
    }
    // This is checked only when no count is awaited, so a 0x81 arriving as a count byte is never
    // taken for a lost prepare.
    if (b == kPrepare && !await_count_ && lose_prepares_ > 0) {
        --lose_prepares_;
        ++lost_prepares_;
        losing_count_ = true;
        return;
    }
    // A start command lost on the line (the byte after 0x81 is a count code, never a start).
    if (b == kStart && !await_count_ && lose_starts_ > 0) {
        --lose_starts_;
        ++lost_starts_;
        return;
    }
    if (await_count_) {
        await_count_ = false;
        // Count bytes 0x40 to 0x49 prepare 1 to 10 coins (0x40 - 0x3F = 1), and 0x4A prepares all,
        // counted as kAllCoins. Any other byte prepares nothing and leaves an earlier count in
        // place.
        if (b >= kCountBase + 1 && b <= kCountAll) {
            all_ = b == kCountAll;
            prepared_ = all_ ? kAllCoins : b - kCountBase;
            if (!silent_) write(Bytes{kPrepared});
        } else if (!silent_) {
            write(Bytes{kNotReady});
        }
        return;
    }
    // A silent hopper still accepts prepare and count bytes, so the count is set without answers.
    // It ignores every other command, start included.
    if (silent_) {
        if (b == kPrepare) await_count_ = true;
        return;
    }
    switch (b) {
        case kEnterMode:
            if (no_mode_) break;
            command_mode_ = true;
            write(Bytes{kModeEntered});
            break;
        case kReset:
            ++resets_;
            // Only a reset in command mode clears the prepared count, error and remaining count.
            // Outside command mode it is only counted, and either way command mode ends.
            if (command_mode_) {
                prepared_ = 0;
                all_ = false;
                // A stuck coin is still there after the reset: the fault comes back.
                error_ = stuck_ ? kJamError : 0;
                remaining_ = 0;
            }
            command_mode_ = false;
            break;
        case kStatus: {
            // Resets count toward resets_needed_ whether or not command mode was on. A stuck jam
            // or not_ready keeps the answer at not ready.
            bool ready = !never_ready_ && !stuck_ && resets_ >= resets_needed_;
            write(Bytes{ready ? kReady : kNotReady});
            break;
        }
        case kPrepare:
            await_count_ = true;
            break;
        case kStart:
            start_payout();
            break;
        case kErrorCode:
            write(Bytes{error_});
            break;
        case kRemaining:
            // The remaining count goes out as two bytes, high byte first, so 497 is sent as 0x01
            // 0xF1.
            write(Bytes{static_cast<std::uint8_t>((remaining_ >> 8) & 0xFF),
                        static_cast<std::uint8_t>(remaining_ & 0xFF)});
            break;
        default:
            break;
    }
}

}  // namespace velto_sim
