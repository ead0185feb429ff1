// The cash machine's change peer: a coin changer on the kiosk's LAN that pays the change
// a "return_change:<amount>$" request asks for (largest coins first: NT$50, 10, 5, 1) and
// answers "return_change_ok:<n50>:<n10>:<n5>:<n1>:0$" to the sender. The cash machine
// forwards its change requests here when VELTO_APM_CHANGE_HOST names it. With the cash
// channel's key it takes only requests with a valid tag and a counter above the last one
// taken from that sender's boot id, and tags its answers.
//
//   velto_sim::ChangePeerSim peer("127.0.0.1", 3101, key_hex);
//   peer.answer_next_after(std::chrono::seconds(3));   // a late answer
//   peer.coins_paid();
#ifndef VELTO_SIM_CHANGE_PEER_H
#define VELTO_SIM_CHANGE_PEER_H

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velto_sim/cash_channel_key.h"
#include "velto_sim/udp_peer.h"

namespace velto_sim {

class ChangePeerSim : public UdpPeer {
  public:
    // Largest amount a request may ask for; others are recorded and not answered.
    static constexpr long kMaxAmount = 10000;

    // key_hex: the cash channel's key (64 hex digits), "" when the boards hold none.
    ChangePeerSim(const std::string &address, std::uint16_t port, const std::string &key_hex = "");
    ~ChangePeerSim() override;

    // The next request is answered this late (50 ms otherwise).
    ChangePeerSim &answer_next_after(std::chrono::milliseconds d);
    // Whether a late answer is still to come for the next request.
    bool late_answer_armed() const;

    int requests() const;    // change requests paid
    int coins_paid() const;  // coins paid out for them
    int value_paid() const;  // NT$ paid out for them

  protected:
    void on_datagram(const Datagram &d) override;

  private:
    const CashChannelKey key_;
    const bool keyed_;
    std::map<std::string, std::uint32_t> last_counter_;  // boot id -> highest counter taken
    mutable std::mutex m_;
    std::chrono::milliseconds next_delay_{50};
    bool late_armed_ = false;
    int requests_ = 0;
    int coins_ = 0;
    int value_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> senders_;
};

}  // namespace velto_sim

#endif
