#include "velto_sim/change_peer.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace velto_sim {

namespace {

constexpr int kCoinValues[4] = {50, 10, 5, 1};
constexpr char kRequest[] = "return_change:";
constexpr char kNoSession[] = "0000000000000000";  // a handshake's "no previous session"

bool same_sender(const sockaddr_in &a, const sockaddr_in &b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Whether the bytes after a "$" start a tag of the channel ("k<version>;").
bool tagged(const std::string &after_dollar) {
    std::size_t i = 1;
    if (after_dollar.empty() || after_dollar[0] != 'k') return false;
    while (i < after_dollar.size() && after_dollar[i] >= '0' && after_dollar[i] <= '9') ++i;
    return i > 1 && i < after_dollar.size() && after_dollar[i] == ';';
}

// The amount of "return_change:<amount>", 1 to ChangePeerSim::kMaxAmount; -1 otherwise.
long change_amount(const std::string &text) {
    if (text.compare(0, sizeof kRequest - 1, kRequest) != 0) return -1;
    const std::string digits = text.substr(sizeof kRequest - 1);
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const long amount = std::strtol(digits.c_str(), nullptr, 10);
    return amount >= 1 && amount <= ChangePeerSim::kMaxAmount ? amount : -1;
}

}  // namespace

ChangePeerSim::ChangePeerSim(const std::string &address, std::uint16_t port,
                             const std::string &key_hex, const std::string &rollover_hex)
    : UdpPeer(address, port), key_(key_hex, rollover_hex), keyed_(!key_hex.empty()) {
    if ((keyed_ || !rollover_hex.empty()) && !key_.valid()) {
        stop();
        throw std::invalid_argument(
            "ChangePeerSim: the cash channel's key (and its rollover key) must be 64 hex digits");
    }
    sender_ = std::thread([this] { send_loop(); });
}

ChangePeerSim::~ChangePeerSim() {
    stop();
    {
        std::lock_guard<std::mutex> l(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    // Answers already promised still go out at their time, as they did from the changer.
    sender_.join();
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

int ChangePeerSim::answers_pending() const {
    std::lock_guard<std::mutex> l(m_);
    return static_cast<int>(pending_.size());
}

ChangePeerSim &ChangePeerSim::fail_next() {
    std::lock_guard<std::mutex> l(m_);
    fail_next_ = true;
    return *this;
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

int ChangePeerSim::handshakes() const {
    std::lock_guard<std::mutex> l(m_);
    return handshakes_;
}

int ChangePeerSim::refused() const {
    std::lock_guard<std::mutex> l(m_);
    return refused_;
}

int ChangePeerSim::sessions() const {
    std::lock_guard<std::mutex> l(m_);
    return static_cast<int>(sessions_.size());
}

void ChangePeerSim::on_datagram(const Datagram &d) {
    std::lock_guard<std::mutex> l(m_);
    if (stopping_) return;
    if (!keyed_) {
        // "return_change:<amount>$" and its NUL; a tagged request is refused, as a cash
        // machine without the key refuses one (a key on one board only moves no money).
        const std::string text = d.text();
        const std::size_t dollar = text.find('$');
        if (dollar == std::string::npos || tagged(text.substr(dollar + 1)) ||
            !settle(text.substr(0, dollar), d.from,
                    [](const std::string &answer) { return answer + "$"; }))
            ++refused_;
        return;
    }
    CashChannelKey::Tagged t;
    if (d.bytes.size() > kMaxTaggedDatagram) {
        ++refused_;
    } else if (key_.check_handshake(d.bytes, &t)) {
        open_session(d, t);
    } else if (key_.check_request(d.bytes, &t)) {
        serve_tagged(d, t);
    } else {
        ++refused_;  // untagged, malformed or made with another key
    }
}

void ChangePeerSim::open_session(const Datagram &d, const CashChannelKey::Tagged &t) {
    if (nonces_.count(t.session) != 0) {  // a replayed handshake
        ++refused_;
        return;
    }
    remember_nonce(t.session);
    // The kiosk side's previous process named its session: it is over. A change peer
    // never answers amounts, so nothing of it is left undelivered.
    if (t.prev_session != kNoSession) sessions_.erase(t.prev_session);
    std::string id;
    do {
        id = CashChannelKey::random_id();
    } while (!id.empty() && (id == kNoSession || sessions_.count(id) != 0));
    if (id.empty()) {  // no random bytes: no session can be issued
        ++refused_;
        return;
    }
    make_room();
    Session &s = sessions_[id];
    s.nonce = t.session;
    s.from = d.from;
    s.used = ++tick_;
    ++handshakes_;
    send_to(d.from, key_.answer("session_ok", id, 0, 0, 0, s.nonce) + std::string(1, '\0'));
}

void ChangePeerSim::serve_tagged(const Datagram &d, const CashChannelKey::Tagged &t) {
    auto it = sessions_.find(t.session);
    if (it == sessions_.end()) {
        // Never taken as a new session: the kiosk side opens one and asks again. Bound to
        // the request (its session and counter), with no nonce to bind to.
        if (!unknown_answer_allowed()) {
            ++refused_;
            return;
        }
        send_to(d.from, key_.answer("session_unknown", t.session, t.counter, 0, 0, "") +
                            std::string(1, '\0'));
        return;
    }
    Session &s = it->second;
    if (!same_sender(s.from, d.from) || t.counter <= s.last_counter) {
        ++refused_;  // another sender in the session, or a replay
        return;
    }
    s.last_counter = t.counter;
    s.served = true;
    s.used = ++tick_;
    const std::string session = t.session, nonce = s.nonce;
    const std::uint32_t counter = t.counter;
    if (!settle(t.text, d.from, [&](const std::string &answer) {
            return key_.answer(answer, session, counter, 0, 0, nonce);
        }))
        ++refused_;
}

bool ChangePeerSim::settle(const std::string &text, const sockaddr_in &to,
                           const std::function<std::string(const std::string &)> &tag) {
    const long amount = change_amount(text);
    if (amount < 0) return false;
    char reply[64];
    if (fail_next_) {
        fail_next_ = false;
        std::snprintf(reply, sizeof reply, "return_change_err");
    } else {
        int c[4];
        long left = amount;
        for (int i = 0; i < 4; ++i) {
            c[i] = static_cast<int>(left / kCoinValues[i]);
            left %= kCoinValues[i];
        }
        std::snprintf(reply, sizeof reply, "return_change_ok:%d:%d:%d:%d:0", c[0], c[1], c[2],
                      c[3]);
        ++requests_;
        coins_ += c[0] + c[1] + c[2] + c[3];
        value_ += static_cast<int>(amount);
    }
    const auto due = std::chrono::steady_clock::now() + next_delay_;
    next_delay_ = std::chrono::milliseconds(50);
    late_armed_ = false;
    pending_.emplace(due, Pending{to, tag(reply) + std::string(1, '\0')});
    cv_.notify_all();
    return true;
}

void ChangePeerSim::make_room() {
    while (sessions_.size() >= kMaxSessions) {
        // The least recently used session that never served a request (a replayed
        // handshake's), else the least recently used one: a change peer holds no
        // undelivered amounts, so no session is kept for them.
        auto victim = sessions_.end();
        for (bool unserved_only : {true, false}) {
            for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
                if (unserved_only && it->second.served) continue;
                if (victim == sessions_.end() || it->second.used < victim->second.used) victim = it;
            }
            if (victim != sessions_.end()) break;
        }
        sessions_.erase(victim);
    }
}

void ChangePeerSim::remember_nonce(const std::string &nonce) {
    nonces_.insert(nonce);
    nonce_order_.push_back(nonce);
    if (nonce_order_.size() > kNonceMemory) {
        nonces_.erase(nonce_order_.front());
        nonce_order_.pop_front();
    }
}

bool ChangePeerSim::unknown_answer_allowed() {
    const auto now = std::chrono::steady_clock::now();
    if (unknown_in_window_ == 0 || now - unknown_window_ >= std::chrono::seconds(1)) {
        unknown_window_ = now;
        unknown_in_window_ = 0;
    }
    if (unknown_in_window_ >= kUnknownAnswersPerSecond) return false;
    ++unknown_in_window_;
    return true;
}

void ChangePeerSim::send_loop() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
        if (pending_.empty()) {
            if (stopping_) return;
            cv_.wait(l);
            continue;
        }
        auto first = pending_.begin();
        if (std::chrono::steady_clock::now() < first->first) {
            cv_.wait_until(l, first->first);
            continue;
        }
        const Pending p = first->second;
        pending_.erase(first);
        l.unlock();
        send_to(p.to, p.bytes);
        l.lock();
    }
}

}  // namespace velto_sim
