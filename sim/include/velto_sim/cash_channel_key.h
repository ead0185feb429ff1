// The authenticated cash channel as a peer of the library sees it: makes and checks the
// tags that follow a cash command's or answer's "$" when both boards hold VELTO_APM_KEY.
// For simulated peers (a change peer, a cash machine played by a test) and for the
// simulated kiosk's stranger, which replays what it captured.
//
//   velto_sim::CashChannelKey key(hex);           // 64 hex digits
//   std::string d = key.request("paid_dollar", 1);  // "paid_dollar$k1;<boot>;00000001;<mac>"
//   velto_sim::CashChannelKey::Tagged t;
//   if (key.check_request(datagram, &t)) ... key.answer("0", t.boot, t.counter, 0);
#ifndef VELTO_SIM_CASH_CHANNEL_KEY_H
#define VELTO_SIM_CASH_CHANNEL_KEY_H

#include <cstdint>
#include <string>

namespace velto_sim {

class CashChannelKey {
  public:
    // key_hex: 64 hexadecimal digits; anything else makes a key that is not valid().
    // Each CashChannelKey draws a boot id of its own (8 random bytes).
    explicit CashChannelKey(const std::string &key_hex);

    bool valid() const { return valid_; }
    const std::string &boot_id() const { return boot_; }

    // A request datagram's text with its tag (no NUL: send it with send_text_to).
    std::string request(const std::string &text, std::uint32_t counter) const;
    // The index-th answer to the request (requester_boot, counter).
    std::string answer(const std::string &text, const std::string &requester_boot,
                       std::uint32_t counter, unsigned index) const;

    // A datagram of the channel, split at its "$" and checked.
    struct Tagged {
        std::string text;  // before the "$"
        std::string boot;  // the sender's boot id
        std::uint32_t counter = 0;
        unsigned index = 0;  // answers only
    };
    // True when datagram (a trailing NUL allowed) is a request whose tag this key makes.
    bool check_request(const std::string &datagram, Tagged *out) const;
    // True when datagram is an answer tagged with this key for a request of requester_boot.
    bool check_answer(const std::string &datagram, const std::string &requester_boot,
                      Tagged *out) const;

    // The 32 hex digits of the mac over message.
    std::string mac(const std::string &message) const;

  private:
    bool valid_ = false;
    unsigned char key_[32] = {};
    std::string boot_;
};

}  // namespace velto_sim

#endif
