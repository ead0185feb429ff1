// The authenticated cash channel as a peer of the library sees it: makes and checks the
// tags ("k2") that follow a cash command's or answer's "$" when the boards hold
// VELTO_APM_KEY. The cash machine issues sessions; the kiosk side opens one with a
// handshake and sends its requests in it with a rising counter. For simulated peers (a
// change peer, a cash machine or a kiosk played by a test) and for the simulated
// kiosk's stranger, which replays what it captured.
//
//   velto_sim::CashChannelKey key(hex);                   // 64 hex digits
//   const std::string nonce = velto_sim::CashChannelKey::random_id();
//   std::string h = key.handshake(nonce);                 // "session$k2;<nonce>;<prev>;..."
//   velto_sim::CashChannelKey::Tagged t;
//   if (key.check_answer(reply, nonce, &t)) session = t.session;   // "session_ok$k2;..."
//   std::string r = key.request("paid_dollar", session, 1, 0);
//   if (key.check_answer(reply, nonce, &t)) ...           // t.counter == 1, t.index, t.seq
//
// Every field is lower-case hex of a fixed length; mac is the first 16 bytes of
// HMAC-SHA256(key, message) as 32 hex digits, over:
//   handshake  "H" "session" "\n" nonce "\n" prev session "\n" prev ack
//   request    "R" text "\n" session "\n" counter "\n" ack
//   answer     "A" text "\n" session "\n" counter "." index "\n" seq "\n" binding
// where an answer's binding is its session's handshake nonce ("" for session_unknown).
#ifndef VELTO_SIM_CASH_CHANNEL_KEY_H
#define VELTO_SIM_CASH_CHANNEL_KEY_H

#include <cstdint>
#include <string>

namespace velto_sim {

class CashChannelKey {
  public:
    // key_hex: 64 hex digits (current key: tags are made with it). rollover_hex: "" or 64
    // hex digits, a second key that checks also accept. Anything else makes a key that is
    // not valid(): it makes tags with a key of zeros and its checks accept nothing.
    explicit CashChannelKey(const std::string &key_hex, const std::string &rollover_hex = "");

    bool valid() const { return valid_; }

    // 8 random bytes as 16 lower-case hex digits (a nonce or a session id); "" when the
    // system has no random bytes to give.
    static std::string random_id();

    // Kiosk side: the handshake datagram text "session$k2;<nonce>;<prev>;<prev ack>;<mac>"
    // (no NUL: send it with send_text_to).
    std::string handshake(const std::string &nonce,
                          const std::string &prev_session = std::string(16, '0'),
                          std::uint32_t prev_ack = 0) const;
    // Kiosk side: "<text>$k2;<session>;<counter>;<ack>;<mac>" (no NUL).
    std::string request(const std::string &text, const std::string &session, std::uint32_t counter,
                        std::uint32_t ack) const;
    // Cash machine side: "<text>$k2;<session>;<counter>.<index 2 hex>;<seq>;<mac>" (no
    // NUL). index: 0 to 255 (its low 8 bits are sent). binding: the session's handshake
    // nonce, "" for session_unknown.
    std::string answer(const std::string &text, const std::string &session, std::uint32_t counter,
                       unsigned index, std::uint32_t seq, const std::string &binding) const;

    // A datagram of the channel, split at its "$" and checked.
    struct Tagged {
        std::string text;           // before the "$"
        std::string session;        // request/answer: the session id; handshake: the nonce
        std::string prev_session;   // handshake only
        std::uint32_t counter = 0;  // request, answer
        std::uint32_t ack = 0;      // request: ack; handshake: prev ack
        unsigned index = 0;         // answer
        std::uint32_t seq = 0;      // answer
        bool rollover = false;      // verified with the rollover key
    };
    // Each: true when datagram (one trailing NUL allowed) has that shape and a mac made with
    // the current or the rollover key; fills *out (left alone otherwise). Fields must have
    // their exact lengths in lower-case hex, nothing may follow the mac, a handshake's text
    // is "session" and a request's counter is 1 or more.
    bool check_handshake(const std::string &datagram, Tagged *out) const;
    bool check_request(const std::string &datagram, Tagged *out) const;
    bool check_answer(const std::string &datagram, const std::string &binding, Tagged *out) const;

    // The 32 hex digits of the mac over message, with the current key.
    std::string mac(const std::string &message) const;

  private:
    static constexpr std::size_t kKeyBytes = 32;  // 64 hex digits

    // Which key made mac_hex over message: 0 none, 1 current, 2 rollover.
    int verify(const std::string &message, const std::string &mac_hex) const;

    bool valid_ = false;
    bool has_rollover_ = false;
    unsigned char key_[kKeyBytes] = {};
    unsigned char rollover_[kKeyBytes] = {};
};

}  // namespace velto_sim

#endif
