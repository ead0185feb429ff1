// Start-up entries of both roles. Plain C symbols.
#ifndef VELTO_API_INIT_H
#define VELTO_API_INIT_H

#include "export.h"

VELTO_EXTERN_C_BEGIN

// The kiosk's nine devices, in the order of config.ini. Used by the start report and by
// ruva_device_status (velto/api_host.h).
#define VELTO_DEVICE_HOPPER50 0
#define VELTO_DEVICE_HOPPER10 1
#define VELTO_DEVICE_HOPPER5 2
#define VELTO_DEVICE_HOPPER1 3
#define VELTO_DEVICE_BILL 4
#define VELTO_DEVICE_COIN 5
#define VELTO_DEVICE_CARD 6
#define VELTO_DEVICE_PRINTER 7
#define VELTO_DEVICE_QRCODE 8
#define VELTO_DEVICE_COUNT 9

// A device's readiness.
// No start-up ran yet in this process (or it is still running).
#define VELTO_DEVICE_NOT_STARTED 0
// "disable" in config.ini, or a device this role does not use (the cash machine's QR
// scanner): entries that need it return VELTO_NOT_READY.
#define VELTO_DEVICE_DISABLED 1
// Every start-up step of the device succeeded.
#define VELTO_DEVICE_READY 2
// A start-up step failed (text says which): entries that need it return VELTO_NOT_READY.
#define VELTO_DEVICE_NOT_READY 3

// Room for a device's failure text and for a start-up's reason, with the NUL.
#define VELTO_REPORT_TEXT_SIZE 128
#define VELTO_REASON_SIZE 384

struct velto_device_report {
    int state;  // VELTO_DEVICE_DISABLED, _READY or _NOT_READY (_NOT_STARTED: never reached)
    // For a device not ready: the failed step's log line without its newline, the same text
    // the PMS got ("printer_init: error", "ruva_init_api: hopper_reset(10): error"); else "".
    char text[VELTO_REPORT_TEXT_SIZE];
};

// What a returning start-up found. Filled whatever the result.
struct velto_start_report {
    int result;  // the entry's result, as returned
    // One line, no newline: why start-up could not run (VELTO_NO_CONFIG, VELTO_BAD_SETTINGS,
    // VELTO_NO_UDP, VELTO_ALREADY_STARTED), or which devices are not ready
    // (VELTO_NOT_READY: "not ready: printer, hopper10"); "" for VELTO_OK.
    char reason[VELTO_REASON_SIZE];
    struct velto_device_report device[VELTO_DEVICE_COUNT];  // indexed by VELTO_DEVICE_*
};

// Main role, start-up that returns. The same start-up as ruva_init_api (the same order,
// attempts, pauses, log lines and PMS reports), but a device that fails is logged and
// reported to the PMS as ruva_init_api does, marked not ready, its later start-up steps
// are skipped (a printer that did not open is not touched again; a bill acceptor whose
// reset failed is not disabled) and start-up goes on with the other devices. The process
// is never ended. report may be NULL; otherwise it is filled in every case.
// Results:
//   VELTO_OK              every device config.ini enables is ready;
//   VELTO_NOT_READY       the library runs; one or more devices are not ready (report);
//                         the entries that need them return VELTO_NOT_READY at once;
//   VELTO_NO_CONFIG       config.ini is missing: nothing was started, the entry may be
//                         called again once the file is there;
//   VELTO_BAD_SETTINGS    a deployment setting is not sound (reason: its file, line and
//                         setting): nothing was started (a second call finds the same);
//   VELTO_NO_UDP          the UDP endpoint could not be set up: the log writer and the
//                         watchdog run, no device was opened; the library cannot be
//                         started again in this process (end it and start anew);
//   VELTO_ALREADY_STARTED a start-up entry already ran in this process; nothing changed.
// Blocks as ruva_init_api: about 10 s when every device answers, 10 s more for a device
// line that cannot be opened, 18 s more for a silent hopper. Call once, from one thread,
// before any other entry.
VELTO_EXPORT int ruva_start_api(struct velto_start_report *report);

// APM role (cash machine), start-up that returns: ruva_init_apm_api's start-up with
// ruva_start_api's handling of failed devices, report and results. The QR scanner is
// reported as disabled (the cash machine does not use it). Hand the thread to
// ruva_process_shared_apm afterwards.
VELTO_EXPORT int ruva_start_apm_api(struct velto_start_report *report);

// Main role. Call once, at host start, before any other entry, from one thread.
// Prints "VER " + ruva_version(), waits 5 s, reads config.ini (a missing file ends the process with
// status 0), starts the log writer and the PMS watchdog (a report every 5 s), opens the
// UDP endpoint (port 2001), then brings up every device that config.ini enables: printer,
// QR scanner, bill and coin acceptors, the four hoppers and the card terminal (10 opens
// 1 s apart each), waits 5 s, resets the acceptors and leaves them disabled, and checks
// each hopper (3 status checks with a reset and 6 s between them). A device that cannot
// be brought up is logged, reported to the PMS and ends the process with exit status
// -1 (255 as the parent sees it). Blocks about 10 s when every device answers.
// Returns 0. Devices reported ready afterwards (ruva_device_status).
// The library starts once per process: a second call of this or any other
// start-up entry returns -1 at once and changes nothing.
VELTO_EXPORT int ruva_init_api(void);

// APM role (the cash machine that answers the main role's cash commands; hand the
// thread to ruva_process_shared_apm afterwards). Like ruva_init_api but without the
// watchdog and the QR scanner, on UDP port 3001, with 2 s more after the bill acceptor
// reset and 2 s more after the coin acceptor reset (about 14 s in all). Returns 0; a
// second start-up call returns -1 at once and changes nothing.
VELTO_EXPORT int ruva_init_apm_api(void);

// Card terminal only: prints "VER " + ruva_version(), reads config.ini and, when the card terminal
// is enabled, opens its line (10 attempts 1 s apart). Starts neither the log writer nor
// UDP: its lines go to standard output only. A terminal that cannot be opened ends the
// process with exit status -1 (nothing is sent to the PMS). Returns 0; a second
// start-up call returns -1 at once and changes nothing.
VELTO_EXPORT int ruva_init_api_test(void);

VELTO_EXTERN_C_END

#endif
