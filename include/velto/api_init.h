// Start-up entries of both roles and the QR code read. Plain C symbols.
#ifndef VELTO_API_INIT_H
#define VELTO_API_INIT_H

#include "export.h"

VELTO_EXTERN_C_BEGIN

// Main role. Call once, at host start, before any other entry, from one thread.
// Prints "VER " + ruva_version(), waits 5 s, reads config.ini (a missing file ends the process with
// status 0), starts the log writer and the PMS watchdog (a report every 5 s), opens the
// UDP endpoint (port 2001), then brings up every device that config.ini enables: printer,
// QR scanner, bill and coin acceptors, the four hoppers and the card terminal (10 opens
// 1 s apart each), waits 5 s, resets the acceptors and leaves them disabled, and checks
// each hopper (3 status checks with a reset and 6 s between them). A device that cannot
// be brought up is logged, reported to the PMS and ends the process with exit status
// -1 (255 as the parent sees it). Blocks about 10 s when every device answers.
// Returns 0. The library starts once per process: a second call of this or any other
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
