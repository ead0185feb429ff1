// The bill acceptor's escrow return: the step the cash machine takes when it switches the
// acceptor, beyond the exported driver functions (bill.cpp). Internal to the library.
#ifndef VELTO_SRC_DEVICES_BILL_ESCROW_H
#define VELTO_SRC_DEVICES_BILL_ESCROW_H

#include "velto/base.h"

namespace velto {

// Reads what waits on the bill acceptor's line and, when it is a note's escrow message,
// gives the note back to the customer (a note left in escrow when the payment ended
// belongs to nobody yet and must not be stacked for the next customer). The note's
// value in NT$ when one was returned, 0 when none waited, -1 when the return command
// could not be written.
int bill_return_escrow(MyPort *port);

}  // namespace velto

#endif
