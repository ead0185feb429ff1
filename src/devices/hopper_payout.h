// How far a hopper payout got, for change dispensing. The exported hopper_dispense and
// hopper_dispense_all give 1 or 0 only; to count the coins after a failure the caller
// must also know whether the hopper was ever asked to pay. Internal to the library.
#ifndef VELTO_SRC_DEVICES_HOPPER_PAYOUT_H
#define VELTO_SRC_DEVICES_HOPPER_PAYOUT_H

#include "velto/base.h"

namespace velto {

struct HopperPayout {
    // The hopper acknowledged this payout's prepare command and the start command was
    // written to the line. Until then no coin can have come out, whatever the hopper's
    // remaining count (left from an earlier payout) says.
    bool started = false;
    // The hopper reported the payout finished (hopper_dispense's result, 1 or 0).
    int finished = 0;
};

// hopper_dispense(port, count) with how far it got. A count outside 1..10 is refused
// before anything is sent (started false).
HopperPayout hopper_payout(MyPort *port, int count);
// hopper_dispense_all(port) with how far it got.
HopperPayout hopper_payout_all(MyPort *port);

}  // namespace velto

#endif
