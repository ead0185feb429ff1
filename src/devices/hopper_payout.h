// How far a hopper payout got, for change dispensing. The exported hopper_dispense and
// hopper_dispense_all give 1 or 0 only; to count the coins after a failure the caller
// must also know whether the hopper was asked to pay and confirmed that it started.
// Internal to the library.
#ifndef VELTO_SRC_DEVICES_HOPPER_PAYOUT_H
#define VELTO_SRC_DEVICES_HOPPER_PAYOUT_H

#include "velto/base.h"

namespace velto {

struct HopperPayout {
    // The hopper acknowledged this payout's prepare command, so the start command
    // followed. Until then no coin can have come out, whatever the hopper's remaining
    // count (left from an earlier payout) says.
    bool prepared = false;
    // The hopper confirmed the start (0x5E, or the finish report 0x3E as the second byte
    // of its answer). Only then does its remaining count belong to this payout: without
    // the confirmation the start may never have reached it (nothing paid, the count still
    // the previous payout's) or only the answer was lost (coins paid), and the kiosk
    // cannot tell which.
    bool started = false;
    // The hopper reported the payout finished (hopper_dispense's result, 1 or 0).
    int finished = 0;
};

// hopper_dispense(port, count) with how far it got. A count outside 1..10 is refused
// before anything is sent (prepared false).
HopperPayout hopper_payout(MyPort *port, int count);
// hopper_dispense_all(port) with how far it got.
HopperPayout hopper_payout_all(MyPort *port);

}  // namespace velto

#endif
