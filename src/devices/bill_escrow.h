// The bill acceptor's escrow return: the step the cash machine takes when it switches the
// acceptor, beyond the exported driver functions (bill.cpp). Internal to the library.
#ifndef VELTO_SRC_DEVICES_BILL_ESCROW_H
#define VELTO_SRC_DEVICES_BILL_ESCROW_H

#include "velto/base.h"

namespace velto {

// A note the kiosk gave back to the customer from escrow.
struct ReturnedNote {
    bool any = false;        // a note's escrow message was answered with a return
    unsigned char code = 0;  // its note code
    int value = 0;           // its value in NT$, 0 for a code the kiosk does not know
    bool sent = false;       // the return command went out (else the note stays in escrow)
};

// bill_polling (NT$100 notes only) that also says which note it gave back, if any.
// Returns the NT$ stacked, as bill_polling.
int bill_polling_hundreds(MyPort *port, ReturnedNote *returned);

// Reads what waits on the bill acceptor's line and, when it is a note's escrow message,
// gives the note back to the customer (a note left in escrow when the payment ended
// belongs to nobody yet and must not be stacked for the next customer). *returned says
// which note it was (any false when none waited).
void bill_return_escrow(MyPort *port, ReturnedNote *returned);

}  // namespace velto

#endif
