// The nine devices of a kiosk as models on pseudo-terminals, every one started and
// answering, with the paths that config.ini names them by.
//
//   velto_sim::DataRoot root;
//   velto_sim::KioskDevices devices;
//   devices.hopper10.load(20);
//   devices.write_config(root);          // all nine in this root's config.ini
//   ... ruva_init_api() ...
//
// In a two-board kiosk the kiosk application's board drives the hoppers, the card
// terminal, the printer and the QR scanner, and the cash machine's board the two
// acceptors: write each board's config.ini with its own part.
#ifndef VELTO_SIM_KIOSK_DEVICES_H
#define VELTO_SIM_KIOSK_DEVICES_H

#include "velto_sim/bill_acceptor.h"
#include "velto_sim/coin_acceptor.h"
#include "velto_sim/data_root.h"
#include "velto_sim/edc_sim.h"
#include "velto_sim/hopper.h"
#include "velto_sim/printer_emulator.h"
#include "velto_sim/qr_scanner.h"

namespace velto_sim {

class KioskDevices {
  public:
    // Which devices a config.ini names; the others are "disable".
    enum class Board {
        All,   // the nine
        Main,  // the kiosk application's: hoppers, card terminal, printer, QR scanner
        Apm,   // the cash machine's: bill and coin acceptors
    };

    KioskDevices();

    DevicePaths paths(Board board = Board::All) const;
    // Writes config/config.ini of `root` with the devices of `board`.
    void write_config(const DataRoot &root, Board board = Board::All) const;

    HopperSim hopper50, hopper10, hopper5, hopper1;  // NT$50, 10, 5 and 1 coins
    BillAcceptorSim bill;
    CoinAcceptorSim coin;
    EdcSim edc;
    PrinterSim printer;
    QrScannerSim qr;
};

}  // namespace velto_sim

#endif
