// The cash machine's change peer: a coin changer on the kiosk's LAN that pays the change
// a "return_change:<amount>$" request asks for (largest coins first: NT$50, 10, 5, 1) and
// answers "return_change_ok:<n50>:<n10>:<n5>:<n1>:0$" to the sender. The cash machine
// forwards its change requests here when VELTO_APM_CHANGE_HOST names it.
//
// With the cash channel's key it serves the channel's sessions as the cash machine does
// for the kiosk: a "session$" handshake with a nonce it has not seen opens a session
// (answered "session_ok$" bound to the nonce); a request is taken only in a session it
// holds, from the address and port that opened it, with a counter above the last one
// taken there; a request naming a session it does not hold is answered
// "session_unknown$" and not paid; answers are tagged with the current key. Everything
// else is dropped unanswered. Without a key it takes untagged requests only.
//
//   velto_sim::ChangePeerSim peer("127.0.0.1", 3101, key_hex);
//   peer.answer_next_after(std::chrono::seconds(3));   // a late answer
//   peer.fail_next();                                  // "return_change_err$", nothing paid
//   peer.coins_paid(); peer.handshakes(); peer.refused();
#ifndef VELTO_SIM_CHANGE_PEER_H
#define VELTO_SIM_CHANGE_PEER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "velto_sim/cash_channel_key.h"
#include "velto_sim/udp_peer.h"

namespace velto_sim {

class ChangePeerSim : public UdpPeer {
  public:
    // Largest amount a request may ask for; others are recorded and not answered.
    static constexpr long kMaxAmount = 10000;
    // The session table and the handshake nonces it remembers, as the cash machine keeps
    // them.
    static constexpr std::size_t kMaxSessions = 16;
    static constexpr std::size_t kNonceMemory = 256;
    // "session_unknown$" answers at most this many a second; more are dropped.
    static constexpr int kUnknownAnswersPerSecond = 20;
    // A tagged request is read up to this many bytes; a longer datagram is refused.
    static constexpr std::size_t kMaxTaggedDatagram = 200;

    // key_hex: the cash channel's key (64 hex digits), "" when the boards hold none.
    // rollover_hex: "" or a second key (64 hex digits) whose tags are accepted too.
    // Throws std::invalid_argument for a key that is not 64 hex digits (and
    // std::runtime_error, as UdpPeer, when the port cannot be bound).
    ChangePeerSim(const std::string &address, std::uint16_t port, const std::string &key_hex = "",
                  const std::string &rollover_hex = "");
    ~ChangePeerSim() override;

    // The next request is answered this late (50 ms otherwise).
    ChangePeerSim &answer_next_after(std::chrono::milliseconds d);
    // Whether a late answer is still to come for the next request.
    bool late_answer_armed() const;
    // Answers paid for and not sent yet (a late one waiting for its time).
    int answers_pending() const;
    // The next request that would be paid is answered "return_change_err$" instead and
    // nothing is paid (an empty or jammed changer).
    ChangePeerSim &fail_next();

    int requests() const;    // change requests paid
    int coins_paid() const;  // coins paid out for them
    int value_paid() const;  // NT$ paid out for them
    int handshakes() const;  // sessions opened (key set)
    int refused() const;     // datagrams dropped unanswered (the checks failed, or a bad word)
    int sessions() const;    // sessions held now (key set)

  protected:
    void on_datagram(const Datagram &d) override;

  private:
    struct Session {
        std::string nonce;  // the handshake's, which every answer in the session is bound to
        sockaddr_in from{};
        std::uint32_t last_counter = 0;
        bool served = false;     // took a request (a replayed handshake's never does)
        std::uint64_t used = 0;  // tick of the last use, for the least recently used
    };
    struct Pending {
        sockaddr_in to{};
        std::string bytes;
    };
    // Each called with m_ held.
    void open_session(const Datagram &d, const CashChannelKey::Tagged &t);
    void serve_tagged(const Datagram &d, const CashChannelKey::Tagged &t);
    // Pays (or refuses) the change request text (the part before its "$"); false when it is
    // no change request this peer serves. tag makes the answer datagram from its text.
    bool settle(const std::string &text, const sockaddr_in &to,
                const std::function<std::string(const std::string &)> &tag);
    void make_room();
    void remember_nonce(const std::string &nonce);
    bool unknown_answer_allowed();
    void send_loop();

    const CashChannelKey key_;
    const bool keyed_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, Session> sessions_;  // session id -> session
    std::deque<std::string> nonce_order_;      // oldest first
    std::set<std::string> nonces_;
    std::uint64_t tick_ = 0;
    std::chrono::steady_clock::time_point unknown_window_{};
    int unknown_in_window_ = 0;
    std::chrono::milliseconds next_delay_{50};
    bool late_armed_ = false;
    bool fail_next_ = false;
    int requests_ = 0;
    int coins_ = 0;
    int value_ = 0;
    int handshakes_ = 0;
    int refused_ = 0;
    // Answers waiting for their time, in order of it (equal times in order queued).
    std::multimap<std::chrono::steady_clock::time_point, Pending> pending_;
    bool stopping_ = false;
    std::thread sender_;
};

}  // namespace velto_sim

#endif
