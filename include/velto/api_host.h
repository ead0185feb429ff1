// The host's own services: its lines in the library's log, a snapshot of a device's
// state, and a sentence for every result code. Plain C symbols.
//
// Thread safety: each of these may be called from any host thread, also while another
// thread runs a payment, a print or the cash machine's service loop.
#ifndef VELTO_API_HOST_H
#define VELTO_API_HOST_H

#include "export.h"
#include "api_init.h"

VELTO_EXTERN_C_BEGIN

// The longest host line kept in the log, without the "host: " prefix and the newline.
#define VELTO_HOST_LINE_MAX 1000

// Writes one line of the host into the library's log: "host: <text>" with the log's time
// stamp, echoed on standard output like every log line, so that a technician reads the
// host's steps among the devices' lines. Only the first line of text is taken (it ends at
// the first CR or LF; the rest is dropped), cut to VELTO_HOST_LINE_MAX characters; the
// newline is added. Before start-up the line is echoed and kept in the log's queue, and
// goes into the log file that start-up creates. Never touches the disk itself, never
// blocks for long (the log's lock). Results: VELTO_OK, VELTO_FAILED for a NULL text.
VELTO_EXPORT int ruva_log_line(const char *text);

// Acceptor intake as the status snapshot reads it.
#define VELTO_INTAKE_UNKNOWN (-1)
#define VELTO_INTAKE_DISABLED 0
#define VELTO_INTAKE_ENABLED 1

struct velto_device_status {
    int device;                         // VELTO_DEVICE_*
    int state;                          // VELTO_DEVICE_NOT_STARTED, _DISABLED, _READY or _NOT_READY
    char text[VELTO_REPORT_TEXT_SIZE];  // the start-up failure for a device not ready, else ""
    // 1 when an entry was using the device's line: nothing was asked, the fields below
    // are unknown. Ask again when the entry is done.
    int busy;
    // 1 when the device was asked and answered; 0 when it was not asked (not ready,
    // disabled, busy, no query for this device) or gave no answer.
    int answered;
    // Hoppers: 1 ready to pay out, 0 not ready, -1 unknown.
    int hopper_ready;
    // Hoppers: the error byte (0 none, 1 to 255 the hopper's error), -1 unknown.
    int hopper_error_code;
    // Hoppers: coins of the last payout that did not come out (0 to 65535), -1 unknown.
    int hopper_coins_owed;
    // Acceptors: VELTO_INTAKE_*. The bill acceptor is asked (its status answer) when the
    // last command it was sent switched intake off; while intake is on it is not asked
    // (a note's escrow message must not be taken off its line) and this is the last
    // command sent. For the coin acceptor, which cannot say, the last intake command it
    // acknowledged.
    int intake;
    // Bill acceptor: the first byte of its status answer (0 to 255), -1 none.
    int status_byte;
};

// A snapshot of one device (device: VELTO_DEVICE_*) into *out. A ready hopper is asked
// its status, its error code and the coins owed from its last payout; a ready bill
// acceptor with intake off its status; a ready coin acceptor whether it answers its status request
// (its intake is the library's record of the last acknowledged command). Nothing is sent to a
// device that is disabled or not ready, nor to the card terminal, the printer or the QR
// scanner (their state is the readiness alone). The query never mixes its bytes with an
// exchange in progress: it takes the device's line lock, which the ruva_ entries hold for
// their whole exchange, and does not wait for it: a line in use gives busy 1 at once.
// The driver functions (bill_enable, hopper_dispense, ...) called directly by a host, and
// the cash machine's service loop, do not take the lock: do not ask for a snapshot of an
// acceptor the service loop owns while it serves a request.
// Results: VELTO_OK (also when the device did not answer: answered 0), VELTO_FAILED for
// an unknown device number or a NULL out. Blocks up to about 2 s for a hopper that
// answers, about 12 s for a silent one (three queries); 0.1 s for an acceptor.
VELTO_EXPORT int ruva_device_status(int device, struct velto_device_status *out);

// One sentence (no newline) for a result code of the ruva_ entries (velto/api_results.h)
// or of the cash channel check (VELTO_CHANNEL_*); a sentence saying the code is unknown
// for any other value. The text is static: never free it. Any thread.
VELTO_EXPORT const char *ruva_result_text(int code);

VELTO_EXTERN_C_END

#endif
