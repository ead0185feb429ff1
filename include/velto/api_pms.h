// Reports to the parking management system (PMS) for the host: free-text messages, the
// receipt and hopper counters and the payment note. Plain C symbols.
//
// Each sends one datagram from the process's UDP endpoint to the PMS (127.0.0.1 port
// 3001 in the main role, 4001 in the APM role) and logs it; nothing is awaited and
// nothing is retried. Each returns 0 when the datagram was sent, -1 when it could not be
// (no start-up entry has set up the UDP endpoint yet, or the send failed). Never blocks;
// any thread (the reports share the endpoint, each is one send).
#ifndef VELTO_API_PMS_H
#define VELTO_API_PMS_H

#include "export.h"

VELTO_EXTERN_C_BEGIN

// Sends {'flag':'message','station_name':'apm','time':'<detail time>','messages':'...'}
// with text less its last character (end the text with a newline, which the report does
// not carry); at most 913 characters of it are sent. text is not changed: it is copied
// first, so a string literal will do. Logs "[M]: send_pms_message(RAW): <report>".
// Returns 0 when sent; -1 also for a NULL text.
VELTO_EXPORT int ruva_send_pms_message(const char *text);
// Sends {'flag':'receiptcounter','receipt':'N','ip':'<host address>'}. Returns 0 when
// sent, else -1.
VELTO_EXPORT int ruva_send_pms_receipt_count(int receipt);
// Sends {'flag':'hoppercounter','h50':'A','h10':'B','h5':'C','h1':'D','ip':'<host
// address>'} with the coins counted in the NT$50, NT$10, NT$5 and NT$1 hoppers. Returns
// 0 when sent, else -1.
VELTO_EXPORT int ruva_send_pms_hopper_count(int h50, int h10, int h5, int h1);
// Sends {'flag':'payment','station_name':'APM','time':'<display time>','ip':'<host
// address>'}: a payment took place at this kiosk. Returns 0 when sent, else -1.
VELTO_EXPORT int ruva_send_pms_payment(void);

VELTO_EXTERN_C_END

#endif
