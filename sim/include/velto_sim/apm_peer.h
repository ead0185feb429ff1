// The cash machine (APM role) as the kiosk application's side sees it: a UDP peer that
// answers cash commands with scripted datagrams. Each request is recorded with its exact
// bytes; the answers go back to the address the request came from.
//
//   velto_sim::ApmPeer apm;                              // 127.0.0.1:3001
//   apm.answer("paid_dollar", {"100$", "10$", "0$"})     // the next paid_dollar$
//      .answer("paid_dollar", {"0$"})                    // the one after it
//      .answer("enable_payment", {Reply("enable_pay", false), Reply("ment_ok$").after(20ms)});
//   apm.answer_always("disable_payment", {"disable_payment_ok$"});
//
// A request's command word is its text before the first ":" or "$" ("return_change" for
// "return_change:35$"). A request with no script left is recorded and not answered.
#ifndef VELTO_SIM_APM_PEER_H
#define VELTO_SIM_APM_PEER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velto_sim/udp_peer.h"

namespace velto_sim {

// One answer datagram.
struct Reply {
    Reply(const char *text, bool with_nul = true) : text(text), with_nul(with_nul) {}
    Reply(std::string text, bool with_nul = true) : text(std::move(text)), with_nul(with_nul) {}
    // Waits this long (after the request or the previous reply) before sending.
    Reply after(std::chrono::milliseconds d) const {
        Reply r = *this;
        r.delay = d;
        return r;
    }

    std::string text;
    bool with_nul = true;  // the APM role sends its text with the NUL
    std::chrono::milliseconds delay{0};
};

class ApmPeer : public UdpPeer {
  public:
    static constexpr std::uint16_t kApmRolePort = 3001;

    explicit ApmPeer(std::uint16_t port = kApmRolePort, const std::string &address = "127.0.0.1");
    ~ApmPeer() override;

    // Queues the answers to the next request with this command word; each request takes
    // the next queued script.
    ApmPeer &answer(const std::string &word, std::vector<Reply> replies);
    // The answers for this command word whenever its queue is empty.
    ApmPeer &answer_always(const std::string &word, std::vector<Reply> replies);

    // The texts of the requests received so far (without the NUL).
    std::vector<std::string> requests() const;
    // True when every queued script has been sent in full.
    bool wait_idle(std::chrono::milliseconds timeout) const;

    // The command word of a request text.
    static std::string command_word(const std::string &text);

  protected:
    void on_datagram(const Datagram &d) override;

  private:
    void send_script(sockaddr_in to, std::vector<Reply> replies);

    mutable std::mutex script_mutex_;
    mutable std::condition_variable script_cv_;
    std::map<std::string, std::deque<std::vector<Reply>>> queued_;
    std::map<std::string, std::vector<Reply>> always_;
    std::vector<std::thread> senders_;
    int sending_ = 0;
    bool stopping_ = false;
};

}  // namespace velto_sim

#endif
