#include "velto_sim/kiosk_devices.h"

namespace velto_sim {

KioskDevices::KioskDevices() {
    // The other models start their reader threads when they are made.
    printer.start();
    qr.start();
}

DevicePaths KioskDevices::paths(Board board) const {
    DevicePaths d;
    if (board != Board::Apm) {
        d.hopper50 = hopper50.path();
        d.hopper10 = hopper10.path();
        d.hopper5 = hopper5.path();
        d.hopper1 = hopper1.path();
        d.epay = edc.path();
        d.printer = printer.path();
        d.qrcode = qr.path();
    }
    if (board != Board::Main) {
        d.bill = bill.path();
        d.coin = coin.path();
    }
    return d;
}

void KioskDevices::write_config(const DataRoot &root, Board board) const {
    root.write_config(paths(board));
}

}  // namespace velto_sim
