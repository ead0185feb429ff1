// The card terminal entries. The terminal's port must have been opened by an
// initialisation entry first. Each entry blocks its caller until the exchange is done and
// traces to standard output only; none of them may run while another card terminal
// operation is under way (they share the link state and the port, without a lock).
// After ruva_start_api, a terminal that start-up left not ready (or disabled) is sent
// nothing: ruva_card_payment returns VELTO_NOT_READY, the other entries -1, at once.
#ifndef VELTO_API_EPAY_H
#define VELTO_API_EPAY_H

#include "api_results.h"
#include "export.h"

VELTO_EXTERN_C_BEGIN

// The transaction type of a card payment: the `type` of ruva_paid_epay for a card, and the
// only type ruva_paid_epay2 takes.
#define VELTO_EPAY_TYPE_CARD 22

// The card terminal's record: 600 printable characters in 41 fixed-width fields, the same
// layout for the kiosk's requests and the terminal's answers. A result file holds the
// terminal's answer in this layout, as received. The widths of the 41 fields, in order:
#define VELTO_EPAY_FIELD_WIDTHS                                                                 \
    2, 2, 6, 19, 4, 12, 6, 6, 9, 12, 4, 8, 12, 12, 18, 2, 3, 1, 6, 50, 15, 6, 2, 16, 40, 1, 19, \
        10, 10, 10, 10, 10, 16, 10, 20, 10, 150, 2, 20, 1, 28
#define VELTO_EPAY_FIELD_COUNT 41
#define VELTO_EPAY_RECORD_LEN 600
// The fields the kiosk writes or reads: offset from the record's first character, and
// length. The other fields belong to the terminal and are kept as it sent them.
// Transaction type, two digits ("22" a card payment); the answer's is in the file name.
#define VELTO_EPAY_TYPE_OFFSET 0
#define VELTO_EPAY_TYPE_LEN 2
// Settlement selector, two digits (settlement requests only).
#define VELTO_EPAY_SELECTOR_OFFSET 2
#define VELTO_EPAY_SELECTOR_LEN 2
// Amount: ten digits of whole NT$, then "00" ("000000015000" is NT$150).
#define VELTO_EPAY_AMOUNT_OFFSET 33
#define VELTO_EPAY_AMOUNT_LEN 12
// The terminal's result code: "0000" approved, anything else declined.
#define VELTO_EPAY_RESULT_OFFSET 78
#define VELTO_EPAY_RESULT_LEN 4
// Free text of a payment with text, blank-padded.
#define VELTO_EPAY_TEXT_OFFSET 399
#define VELTO_EPAY_TEXT_LEN 150
// "1" in every request.
#define VELTO_EPAY_REQUEST_MARK_OFFSET 571
#define VELTO_EPAY_REQUEST_MARK_LEN 1

// Room for a result file's path in struct velto_card_result: a path stays below 300
// characters, and one kept under its ".partial" name has 8 more, then the NUL.
#define VELTO_CARD_PATH_SIZE 320

// What became of a card payment (ruva_card_payment).
struct velto_card_result {
    // The entry's result: VELTO_OK, VELTO_CARD_DECLINED, VELTO_CARD_TIMED_OUT,
    // VELTO_CARD_LINK_ERROR or VELTO_CARD_REFUSED.
    int outcome;
    // The terminal's result code for this payment (VELTO_EPAY_RESULT_LEN characters,
    // "0000" approved), "" when no answer of this payment's came (or one too short to
    // hold a result code). A character that is not printable (or a quote) is shown as
    // "?".
    char result_code[VELTO_EPAY_RESULT_LEN + 1];
    // 1 when the approved answer was filed whole under `path`; 0 otherwise.
    int filed;
    // The file that holds the approved answer: the result file, or, when it could not be
    // written whole, the file kept under its ".partial" name. "" when nothing was filed.
    char path[VELTO_CARD_PATH_SIZE];
};

// Card payment of amount NT$ with transaction type `type` (VELTO_EPAY_TYPE_CARD for a card
// payment). Waits up to 30 s (VELTO_EPAY_TYPE_CARD) or 65 s (any other type) for the
// terminal's answer, after up to about 6 s for draining the line and sending the request.
// Returns 0 when the terminal approved this payment (result code "0000") and its answer
// was acknowledged: the card is charged.
// The answer is filed as <data root>/epay/yymmdd/<name>_<type>_0000.dat (blanks in the
// name become "X"), holding the 600 response characters; it is written under that name
// plus ".partial" first and renamed once whole. A result file is never replaced, nor a
// ".partial" file kept from an earlier payment: when that name (or the name plus
// ".partial") is taken already (a second approval under the same name on the same day),
// the answer is filed under the first free name of <name>_<type>_0000_2.dat, _3.dat, ...
// up to _9999.dat (ruva_card_payment names it in its result); the first payment's file
// keeps its name. A file that cannot be created or
// written whole (disk full, read-only, folder missing) does not undo the payment: still
// 0, the failure is logged and reported to the PMS, and a partly written file is kept
// under its ".partial" name. An answer whose amount field holds twelve digits naming
// another amount (a stale answer of an earlier payment) is not this payment's: it is
// acknowledged, logged, reported to the PMS and passed over, and the wait goes on within
// the same 30 s / 65 s. Returns -1 otherwise: declined (the terminal's result code is
// logged and reported to the PMS as "<entry>: declined: amount=<NT$> result=<code>"), no
// matching answer within the wait, the request not acknowledged, a link error (nothing
// filed). Refused with -1 before anything is sent: a type outside 0..99, a negative
// amount, a null name, a name that contains "/" or starts with ".", or a name that would
// make the file's path 300 characters or longer.
VELTO_EXPORT int ruva_paid_epay(int type, int amount, char *name);
// As ruva_paid_epay with a free text (at most 150 characters) in the request. Only
// VELTO_EPAY_TYPE_CARD is accepted; any other type returns -1 at once with nothing sent.
// Returns as ruva_paid_epay.
VELTO_EXPORT int ruva_paid_epay2(int type, char *text, int amount, char *name);
// The card payment of ruva_paid_epay (text NULL) or ruva_paid_epay2 (text given: only
// VELTO_EPAY_TYPE_CARD), with the same exchange, waits, result file and reports, that
// says why it failed. Returns VELTO_OK (approved: the card is charged, even when its
// file could not be written), VELTO_CARD_DECLINED (the terminal's result code in
// out->result_code), VELTO_CARD_TIMED_OUT (no answer of this payment's within the
// wait), VELTO_CARD_LINK_ERROR (the request not acknowledged, a line error, four
// corrupt answers, or an answer too short to hold a result code) or VELTO_CARD_REFUSED
// (nothing sent: the arguments ruva_paid_epay refuses, or a text with another type) or
// VELTO_NOT_READY (nothing sent: start-up left the terminal not ready).
// out (may be NULL) receives the same result, the result code and the result file's
// path. Blocks as ruva_paid_epay.
VELTO_EXPORT int ruva_card_payment(int type, int amount, const char *name, const char *text,
                                   struct velto_card_result *out);
// Void (type 30). Returns 0 when the terminal acknowledged the command, -1 otherwise. No answer
// is awaited. Blocks up to about 6 s.
VELTO_EXPORT int ruva_paid_void(void);
// Terminate (type 70). Returns 0 when acknowledged, -1 otherwise. Blocks up to about 6 s.
VELTO_EXPORT int ruva_paid_terminated(void);
// Settlement (type 50) with a two-digit selector (0..99; others: -1, nothing sent).
// Returns 0 when acknowledged, -1 otherwise. Blocks up to about 6 s.
VELTO_EXPORT int ruva_settled(int selector);
// Reboot of the terminal (type 81). Returns 0 when acknowledged, -1 otherwise. Blocks up to
// about 6 s.
VELTO_EXPORT int ruva_reboot(void);

VELTO_EXTERN_C_END

#endif
