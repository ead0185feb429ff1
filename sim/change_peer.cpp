#include "velto_sim/change_peer.h"

#include <cstdio>
#include <cstdlib>

namespace velto_sim {

namespace {

constexpr int kCoinValues[4] = {50, 10, 5, 1};
constexpr char kRequest[] = "return_change:";

}  // namespace

ChangePeerSim::ChangePeerSim(const std::string &address, std::uint16_t port,
                             const std::string &key_hex)
    : UdpPeer(address, port), key_(key_hex), keyed_(!key_hex.empty()) {}

ChangePeerSim::~ChangePeerSim() {
    stop();
    std::vector<std::thread> senders;
    {
        std::lock_guard<std::mutex> l(m_);
        stopping_ = true;
        senders.swap(senders_);
    }
    for (auto &t : senders) t.join();
}

ChangePeerSim &ChangePeerSim::answer_next_after(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> l(m_);
    next_delay_ = d;
    late_armed_ = true;
    return *this;
}

bool ChangePeerSim::late_answer_armed() const {
    std::lock_guard<std::mutex> l(m_);
    return late_armed_;
}

int ChangePeerSim::requests() const {
    std::lock_guard<std::mutex> l(m_);
    return requests_;
}

int ChangePeerSim::coins_paid() const {
    std::lock_guard<std::mutex> l(m_);
    return coins_;
}

int ChangePeerSim::value_paid() const {
    std::lock_guard<std::mutex> l(m_);
    return value_;
}

void ChangePeerSim::on_datagram(const Datagram &d) {
    // "return_change:<amount>$", possibly followed by the channel's tag after the "$".
    const std::string text = d.text();
    const std::size_t dollar = text.find('$');
    if (text.compare(0, sizeof kRequest - 1, kRequest) != 0 || dollar == std::string::npos) return;
    const std::string digits = text.substr(sizeof kRequest - 1, dollar - (sizeof kRequest - 1));
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return;
    const long amount = std::strtol(digits.c_str(), nullptr, 10);
    if (amount < 1 || amount > kMaxAmount) return;
    int c[4];
    long left = amount;
    for (int i = 0; i < 4; ++i) {
        c[i] = static_cast<int>(left / kCoinValues[i]);
        left %= kCoinValues[i];
    }
    CashChannelKey::Tagged tag;
    if (keyed_ && !key_.check_request(d.bytes, &tag)) return;
    char reply[64];
    std::snprintf(reply, sizeof reply, "return_change_ok:%d:%d:%d:%d:0", c[0], c[1], c[2], c[3]);
    std::lock_guard<std::mutex> l(m_);
    if (stopping_) return;
    if (keyed_) {
        std::uint32_t &last = last_counter_[tag.boot];
        if (tag.counter <= last) return;  // a replay
        last = tag.counter;
    }
    ++requests_;
    coins_ += c[0] + c[1] + c[2] + c[3];
    value_ += static_cast<int>(amount);
    const auto delay = next_delay_;
    next_delay_ = std::chrono::milliseconds(50);
    late_armed_ = false;
    const sockaddr_in to = d.from;
    const std::string datagram =
        (keyed_ ? key_.answer(reply, tag.boot, tag.counter, 0) : std::string(reply) + "$") +
        std::string(1, '\0');
    senders_.emplace_back([this, to, datagram, delay] {
        std::this_thread::sleep_for(delay);
        send_to(to, datagram);
    });
}

}  // namespace velto_sim
