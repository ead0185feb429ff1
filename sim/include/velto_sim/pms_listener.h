// The parking management system as the library sees it: a UDP listener that takes one
// report per datagram and answers nothing. Reports from the kiosk application's side
// arrive at 127.0.0.1:3001, those of the cash machine's side at 127.0.0.1:4001.
//
//   velto_sim::PmsListener pms;            // 127.0.0.1:3001
//   send_pms_receipt_count(5);
//   pms.wait_count(1, 1s);
//   pms.reports()[0]  == "{'flag':'receiptcounter',...}"
//   pms.received()[0].bytes.back() == '\0'
#ifndef VELTO_SIM_PMS_LISTENER_H
#define VELTO_SIM_PMS_LISTENER_H

#include <cstdint>
#include <string>
#include <vector>

#include "velto_sim/udp_peer.h"

namespace velto_sim {

class PmsListener : public UdpPeer {
  public:
    static constexpr std::uint16_t kMainRolePort = 3001;
    static constexpr std::uint16_t kApmRolePort = 4001;

    explicit PmsListener(std::uint16_t port = kMainRolePort,
                         const std::string &address = "127.0.0.1");
    ~PmsListener() override;

    // The report texts received so far (each datagram without its NUL).
    std::vector<std::string> reports() const;
    // The reports whose 'flag' is flag ("watchdog", "message", ...).
    std::vector<Datagram> with_flag(const std::string &flag) const;
};

}  // namespace velto_sim

#endif
