/*
 * Simulates a bill acceptor on a serial line. Notes inserted while it is enabled wait in queue_,
 * and only the front one is offered, with an escrow message carrying its code. The host's accept
 * byte stacks that note and its reject byte returns it; the next note is then offered. A reset
 * disables the device, returns any note in escrow and answers with the power-up message in the
 * shape set by power_up. All members share state under m_, and the tag set with tag follows each
 * queued note into stacked_tags.
 */
#include "velto_sim/bill_acceptor.h"

namespace velto_sim {

namespace {
constexpr std::uint8_t kReset = 0x30;
constexpr std::uint8_t kAccept = 0x02;
constexpr std::uint8_t kReject = 0x0F;
constexpr std::uint8_t kEnable = 0x3E;
constexpr std::uint8_t kDisable = 0x5E;
constexpr std::uint8_t kStatus = 0x0C;
constexpr std::uint8_t kEscrow = 0x81;
const Bytes kPowerUpMsg = {0x80, 0x8F};
// The library reads the reset reply 200 ms after the command, then 200 ms apart.
constexpr std::chrono::milliseconds kBeforeFirstRead{40};
// With reads at 200 and 400 ms, a byte written at 40 ms is there for the first read and one
// written at 280 ms only for the second. Split therefore delivers the message in two halves, and
// Late delivers it one read late.
constexpr std::chrono::milliseconds kBeforeSecondRead{280};
}  // namespace

BillAcceptorSim::BillAcceptorSim() {
    start();
}

BillAcceptorSim::~BillAcceptorSim() {
    stop();
}

// Any other code counts as 0, so stacked_value adds nothing for unknown notes.
int BillAcceptorSim::value_of(std::uint8_t code) {
    switch (code) {
        case kNote100:
            return 100;
        case kNote200:
            return 200;
        case kNote500:
            return 500;
        case kNote1000:
            return 1000;
        default:
            return 0;
    }
}

std::uint8_t BillAcceptorSim::code_of(int value) {
    switch (value) {
        case 100:
            return kNote100;
        case 200:
            return kNote200;
        case 500:
            return kNote500;
        case 1000:
            return kNote1000;
        default:
            return 0;
    }
}

BillAcceptorSim &BillAcceptorSim::power_up(PowerUp how) {
    std::lock_guard<std::mutex> lock(m_);
    power_up_ = how;
    return *this;
}

// Enabling offers any note left in the queue, such as one queued before a disable or reset.
BillAcceptorSim &BillAcceptorSim::enabled(bool on) {
    std::lock_guard<std::mutex> lock(m_);
    enabled_ = on;
    if (on) escrow_next_locked();
    return *this;
}

BillAcceptorSim &BillAcceptorSim::insert(int value) {
    std::uint8_t code = code_of(value);
    if (code == 0) {
        std::lock_guard<std::mutex> lock(m_);
        returned_.push_back(0);  // the note reader does not know it
        return *this;
    }
    return insert_code(code);
}

// While the device is disabled the note goes straight back: no escrow message is sent and no tag
// is recorded.
BillAcceptorSim &BillAcceptorSim::insert_code(std::uint8_t code) {
    std::lock_guard<std::mutex> lock(m_);
    if (!enabled_) {
        returned_.push_back(code);
        return *this;
    }
    queue_.push_back(code);
    queue_tags_.push_back(tag_);
    escrow_next_locked();
    return *this;
}

BillAcceptorSim &BillAcceptorSim::tag(int t) {
    std::lock_guard<std::mutex> lock(m_);
    tag_ = t;
    return *this;
}

// The caller holds m_ with a note in escrow, which is queue_'s front; its tag is popped with it so
// the two deques stay aligned.
void BillAcceptorSim::settle_escrow_locked(bool stack) {
    if (stack) {
        stacked_.push_back(queue_.front());
        stacked_tags_.push_back(queue_tags_.front());
    } else {
        returned_.push_back(queue_.front());
    }
    queue_.pop_front();
    queue_tags_.pop_front();
    in_escrow_ = false;
}

// in_escrow_ keeps a single note in escrow; the others stay queued.
void BillAcceptorSim::escrow_next_locked() {
    if (in_escrow_ || !enabled_ || queue_.empty()) return;
    in_escrow_ = true;
    write(Bytes{kEscrow, queue_.front()});
}

void BillAcceptorSim::send_power_up(PowerUp how) {
    switch (how) {
        case PowerUp::Whole:
            write_after(kBeforeFirstRead, kPowerUpMsg);
            break;
        case PowerUp::Split:
            write_after(kBeforeFirstRead, Bytes{kPowerUpMsg[0]});
            write_after(kBeforeSecondRead, Bytes{kPowerUpMsg[1]});
            break;
        case PowerUp::Late:
            write_after(kBeforeSecondRead, kPowerUpMsg);
            break;
        case PowerUp::Missing:
            break;
    }
}

// Bytes are handled one by one in arrival order, so a chunk holding a reset and then an enable
// leaves the device enabled.
void BillAcceptorSim::on_receive(const Bytes &chunk) {
    std::lock_guard<std::mutex> lock(m_);
    for (std::uint8_t b : chunk) {
        switch (b) {
            case kReset:
                ++resets_;
                enabled_ = false;
                if (in_escrow_) settle_escrow_locked(false);
                send_power_up(power_up_);
                break;
            case kAccept:
                // Also the host's answer to the power-up message: nothing in escrow then.
                if (in_escrow_) {
                    settle_escrow_locked(true);
                    escrow_next_locked();
                }
                break;
            case kReject:
                if (in_escrow_) {
                    settle_escrow_locked(false);
                    escrow_next_locked();
                }
                break;
            case kEnable:
                enabled_ = true;
                escrow_next_locked();
                break;
            case kDisable:
                // A note already in escrow stays there until answered.
                enabled_ = false;
                break;
            case kStatus:
                // Answers with the command byte that matches the current state.
                write(Bytes{enabled_ ? kEnable : kDisable});
                break;
            default:
                break;
        }
    }
}

bool BillAcceptorSim::is_enabled() const {
    std::lock_guard<std::mutex> lock(m_);
    return enabled_;
}

std::vector<std::uint8_t> BillAcceptorSim::stacked() const {
    std::lock_guard<std::mutex> lock(m_);
    return stacked_;
}

std::vector<int> BillAcceptorSim::stacked_tags() const {
    std::lock_guard<std::mutex> lock(m_);
    return stacked_tags_;
}

std::vector<std::uint8_t> BillAcceptorSim::returned() const {
    std::lock_guard<std::mutex> lock(m_);
    return returned_;
}

int BillAcceptorSim::stacked_value() const {
    std::lock_guard<std::mutex> lock(m_);
    int sum = 0;
    for (std::uint8_t c : stacked_) sum += value_of(c);
    return sum;
}

// Includes the note in escrow, which stays at the queue's front until it is settled.
std::size_t BillAcceptorSim::pending() const {
    std::lock_guard<std::mutex> lock(m_);
    return queue_.size();
}

int BillAcceptorSim::resets() const {
    std::lock_guard<std::mutex> lock(m_);
    return resets_;
}

}  // namespace velto_sim
