// The card terminal entries. The terminal's port must have been opened by an
// initialisation entry first. Each entry blocks its caller until the exchange is done and
// traces to standard output only; none of them may run while another card terminal
// operation is under way (they share the link state and the port, without a lock).
#ifndef VELTO_API_EPAY_H
#define VELTO_API_EPAY_H

#include "export.h"

VELTO_EXTERN_C_BEGIN

// The transaction type of a card payment: the `type` of ruva_paid_epay for a card, and the
// only type ruva_paid_epay2 takes.
#define VELTO_EPAY_TYPE_CARD 22

// Card payment of amount NT$ with transaction type `type` (VELTO_EPAY_TYPE_CARD for a card
// payment). Waits up to 30 s (VELTO_EPAY_TYPE_CARD) or 65 s (any other type) for the
// terminal's answer, after up to about 6 s for draining the line and sending the request.
// Returns 0 when the terminal approved this payment (result code "0000") and its answer
// was acknowledged: the card is charged.
// The answer is filed as <data root>/epay/yymmdd/<name>_<type>_0000.dat (blanks in the
// name become "X"), holding the 600 response characters; it is written under that name
// plus ".partial" first and renamed once whole. A file that cannot be created or written
// whole (disk full, read-only, folder missing) does not undo the payment: still 0, the
// failure is logged and reported to the PMS, and a partly written file is kept under its
// ".partial" name. An answer whose amount field holds twelve digits naming another
// amount (a stale answer of an earlier payment) is not this payment's: it is
// acknowledged, logged, reported to the PMS and passed over, and the wait goes on within
// the same 30 s / 65 s. Returns -1 otherwise: declined, no matching answer within the wait, the
// request not acknowledged, a link error (nothing filed). Refused with -1 before
// anything is sent: a type outside 0..99, a negative amount, a null name, a name that
// contains "/" or starts with ".", or a name that would make the file's path 300
// characters or longer.
VELTO_EXPORT int ruva_paid_epay(int type, int amount, char *name);
// As ruva_paid_epay with a free text (at most 150 characters) in the request. Only
// VELTO_EPAY_TYPE_CARD is accepted; any other type returns -1 at once with nothing sent.
// Returns as ruva_paid_epay.
VELTO_EXPORT int ruva_paid_epay2(int type, char *text, int amount, char *name);
// Void (type 30). Returns 0 when the terminal acknowledged the command, -1 otherwise. No answer
// is awaited. Blocks up to about 6 s.
VELTO_EXPORT int ruva_paid_void();
// Terminate (type 70). Returns 0 when acknowledged, -1 otherwise. Blocks up to about 6 s.
VELTO_EXPORT int ruva_paid_terminated();
// Settlement (type 50) with a two-digit selector (0..99; others: -1, nothing sent).
// Returns 0 when acknowledged, -1 otherwise. Blocks up to about 6 s.
VELTO_EXPORT int ruva_settled(int selector);
// Reboot of the terminal (type 81). Returns 0 when acknowledged, -1 otherwise. Blocks up to
// about 6 s.
VELTO_EXPORT int ruva_reboot();

VELTO_EXTERN_C_END

#endif
