// The kiosk's LAN for two-host runs: the kiosk application's board and the cash
// machine's board as two network namespaces joined by a veth pair, each with its own
// loopback (so both roles keep their fixed ports and their PMS at 127.0.0.1). Needs
// root; used by the two-role tests and by the simulated kiosk.
//
//   pid_t apm = ...;                      // a process that unshared its network namespace
//   velto_sim::wire_lan(apm);              // this namespace 10.77.0.1, apm's 10.77.0.2
//   velto_sim::run_in_netns(apm, [&] { pms.reset(new PmsListener(4001)); });
#ifndef VELTO_SIM_LAN_H
#define VELTO_SIM_LAN_H

#include <sys/types.h>

#include <functional>
#include <string>

namespace velto_sim {

struct LanLink {
    std::string local_if = "vk0";  // this namespace's end of the veth pair
    std::string peer_if = "va0";   // the other namespace's end
    std::string local_addr = "10.77.0.1";
    std::string peer_addr = "10.77.0.2";
    int prefix = 24;
};

// Joins the network namespace of process `peer` to the caller's with a veth pair and
// brings up both ends and the peer's loopback. True when every step succeeded.
bool wire_lan(pid_t peer, const LanLink &link = LanLink());

// Brings up the loopback of the caller's network namespace. True on success.
bool loopback_up();

// Runs fn on a thread that has entered the network namespace of process pid, and waits
// for it. Sockets that fn creates stay in that namespace for their whole life (their
// threads may run anywhere). False when the namespace could not be entered; an
// exception thrown by fn is passed on to the caller.
bool run_in_netns(pid_t pid, const std::function<void()> &fn);

}  // namespace velto_sim

#endif
