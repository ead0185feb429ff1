// The cash machine (APM role): its service loop. Plain C symbol; the change forward
// it uses is C++.
#ifndef VELTO_API_APM_H
#define VELTO_API_APM_H

#include "export.h"

VELTO_EXTERN_C_BEGIN

// The service loop: call after ruva_init_apm_api on a thread handed over for good;
// never returns. Answers the main role's commands one at a time on UDP port 3001:
// enable_payment, disable_payment (one answer per enabled acceptor, bill first; at a
// disable a note still in escrow is returned to the customer, and coins read by the
// disable exchange are answered as amounts before "disable_payment_ok$"), paid_dollar
// (NT$100 notes only, other notes are returned to the customer; an answer per acceptor
// that took money, then "0$"), return_change and return_http_change (both forwarded to
// the change peer named by VELTO_APM_CHANGE_HOST, see docs/settings.md; the latter uploads the
// counts with http_post instead of answering). A command is chosen by its exact word
// (the text before the first ":" or "$"); anything else is logged and ignored. Commands
// are taken only from the addresses in VELTO_APM_ALLOW (unset: 127.0.0.1 only); others
// are neither acted on nor answered, only logged (at most a line a second). Deployment
// settings that are not sound (a VELTO_APM_ALLOW that is no list of IPv4 addresses, a
// VELTO_APM_CHANGE_HOST that is no address, ...) end the process at once (logged,
// reported to the PMS, exit status -1). Requests that arrive while a change request
// waits for the change peer are served after it, in order; a late answer of the change
// peer is logged and reported to the PMS. An acceptor that ruva_start_apm_api left not
// ready is not touched: an enable or disable answers its error answer at once
// ("bill_enable: not ready since start-up" in the log), a paid-dollar poll skips it.
VELTO_EXPORT void ruva_process_shared_apm(void);

VELTO_EXTERN_C_END

#ifdef __cplusplus
// APM role: forwards a change request of amount NT$ to the change peer (the cash
// commands' exchange, "return_change:<amount>$" with up to 2 s for the answer) and
// fills the five outputs from its answer. The peer is send_to_apm; in the APM role,
// where that is unset, the address named by VELTO_APM_CHANGE_HOST (port 3001 unless it
// names one). With no peer, or with settings that are not sound, the request is logged
// and refused without sending anything. The wait is 10 empty polls 200 ms apart, at most
// 2.4 s on the monotonic clock. Returns 0 when the peer confirmed, -1 when nothing was
// paid (refused, or not sent), -2 when the outcome is not known (no decisive answer in the
// wait: the peer may be paying); the service answers the kiosk "return_change_unknown$"
// then, never "return_change_err$".
VELTO_EXPORT int return_change_func(int amount, int *count50, int *count10, int *count5,
                                    int *count1, int *extra);
#endif

#endif
