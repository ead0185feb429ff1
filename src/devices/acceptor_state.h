// What the device status snapshot reads of the acceptors beyond the exported driver
// functions. Internal to the library.
#ifndef VELTO_SRC_DEVICES_ACCEPTOR_STATE_H
#define VELTO_SRC_DEVICES_ACCEPTOR_STATE_H

#include "velto/base.h"

namespace velto {

// The bill acceptor's status exchange (as bill_status): the first byte of its answer
// (0x3E intake enabled, 0x5E disabled), or -1 when nothing came. Blocks 0.1 s.
int bill_status_byte(MyPort *port);
constexpr int kBillStatusEnabled = 0x3E;
constexpr int kBillStatusDisabled = 0x5E;

// The last intake command sent whole to the bill acceptor (bill_enable 1, bill_disable 0),
// -1 before any.
int bill_intake();

// The coin acceptor cannot be asked whether it takes coins: the last intake command it
// acknowledged (coin_enable 1, coin_disable 0), -1 before any.
int coin_intake();

}  // namespace velto

#endif
