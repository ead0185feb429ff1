#include "velto_sim/pms_listener.h"

namespace velto_sim {

PmsListener::PmsListener(std::uint16_t port, const std::string &address) : UdpPeer(address, port) {}

PmsListener::~PmsListener() {
    stop();
}

std::vector<std::string> PmsListener::reports() const {
    std::vector<std::string> out;
    for (const auto &d : received()) out.push_back(d.text());
    return out;
}

std::vector<Datagram> PmsListener::with_flag(const std::string &flag) const {
    std::vector<Datagram> out;
    const std::string key = "{'flag':'" + flag + "'";
    for (const auto &d : received()) {
        if (d.text().compare(0, key.size(), key) == 0) out.push_back(d);
    }
    return out;
}

}  // namespace velto_sim
