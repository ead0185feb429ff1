// The soak run of the simulated kiosk: many randomized customer sessions with faults
// injected into the devices, the network and the disk, and a ledger kept from both
// sides (the device models and the kiosk application) that must balance at the end.
//
//   velto-kiosk soak [SESSIONS] [--seed N] [--no-key] [--data-root DIR]
#ifndef VELTO_KIOSK_SOAK_H
#define VELTO_KIOSK_SOAK_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "role_process.h"
#include "velto_sim/bill_acceptor.h"
#include "velto_sim/coin_acceptor.h"
#include "velto_sim/data_root.h"
#include "velto_sim/edc_sim.h"
#include "velto_sim/hopper.h"
#include "velto_sim/pms_listener.h"
#include "velto_sim/printer_emulator.h"
#include "velto_sim/udp_peer.h"

namespace kiosk {

struct SoakOptions {
    int sessions = 200;
    std::uint64_t seed = 0;
    bool seed_given = false;
    // The boards and the change peer hold no cash-channel key.
    bool no_key = false;
};

// The port of the cash machine's change peer, on the kiosk app's board.
constexpr int kSoakChangePeerPort = 3101;

// What the soak run drives: the simulated kiosk's devices and processes, set up by it.
struct SoakRig {
    bool lan = false;
    const char *kiosk_addr = "127.0.0.1";  // the kiosk app's board
    const char *apm_addr = "127.0.0.1";    // the cash machine's board
    const char *stranger_addr = "127.0.0.2";
    velto_sim::DataRoot *main_root = nullptr;
    velto_sim::DataRoot *apm_root = nullptr;
    velto_sim::HopperSim *hoppers[4] = {};  // NT$50, 10, 5, 1
    velto_sim::BillAcceptorSim *bill = nullptr;
    velto_sim::CoinAcceptorSim *coin = nullptr;
    velto_sim::EdcSim *edc = nullptr;
    velto_sim::PrinterSim *printer = nullptr;
    velto_sim::PmsListener *pms_main = nullptr;  // null without the two-board LAN
    // Every report that reached the cash machine's PMS, over all its starts.
    std::function<std::vector<velto_sim::Datagram>()> apm_pms_received;
    RoleProcess *apm = nullptr;
    // Stops the cash machine and starts it again; with squatter, first once with another
    // process holding its UDP port 3001, which must end that start (status 255 and its
    // log line). The running cash machine, or null (what says why); what also tells what
    // the squatter start did.
    std::function<RoleProcess *(bool squatter, std::string *what)> restart_cash_machine;
    // The cash machine's data root when it is a small tmpfs of its own (its data
    // partition, which the soak may fill); "" otherwise, and apm_disk_why says why.
    std::string apm_disk;
    std::string apm_disk_why;
};

// Runs the soak in the simulator process; the exit status of the run (0: the ledger
// balanced and nothing crashed or hung).
int run_soak(const SoakRig &rig, const SoakOptions &options);

// The kiosk application's side of the soak, in its own role process: takes the session
// orders from the control channel and reports what the library told it.
int run_soak_host();

}  // namespace kiosk

#endif
