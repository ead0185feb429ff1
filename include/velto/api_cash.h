// Cash entries: cash payment (main role), the cash machine's service loop (APM role),
// change from the kiosk's own hoppers, and two diagnostic entries. Plain C symbols.
#ifndef VELTO_API_CASH_H
#define VELTO_API_CASH_H

#include "export.h"

VELTO_EXTERN_C_BEGIN

// ---------------------------------------------------------------------------
// Cash payment, main role. The acceptors belong to the cash machine (APM role): these
// entries send it a command over UDP and wait up to about 2 s for its answer. The
// acceptors take money only between ruva_enable_payment and ruva_disable_payment.
// One call at a time. Only the cash machine's own address and port (VELTO_APM_HOST,
// port 3001) can answer; datagrams from anyone else are logged and never taken as an
// answer. Whatever waits on the socket before a command goes out is an earlier
// exchange's late answer: its money is kept for the next ruva_paid_dollar, a late
// change answer is logged and reported to the PMS, nothing of it answers the command.
//
// A payment: ruva_enable_payment, ruva_paid_dollar until the fee is covered,
// ruva_disable_payment, then ruva_paid_dollar again until it returns 0 (a coin or note
// inserted at the last moment is reported after the disable). Money still kept when the
// next ruva_enable_payment starts belongs to no customer of that payment: it is logged
// and reported to the PMS as "apm_late_money: amount=<NT$>", never credited.
// ---------------------------------------------------------------------------

// Switches the bill and coin acceptors on. 0 when the cash machine confirmed, else -1.
// Reports money kept from before to the PMS as late money first (see above).
VELTO_EXPORT int ruva_enable_payment(void);
// Switches them off. 0 when confirmed, else -1. Money answered meanwhile is kept for
// the next ruva_paid_dollar.
VELTO_EXPORT int ruva_disable_payment(void);
// Asks what was taken in since the last call: the amount in NT$ (a NT$100 note, a coin
// or the total of several coins), or 0. Call it repeatedly while the payment runs, and
// after ruva_disable_payment until it returns 0; each amount is reported once. Money
// kept from an earlier exchange is returned first. Only an answer of 1 to 2000 is money;
// anything else is logged and read as no answer.
VELTO_EXPORT int ruva_paid_dollar(void);
// Polls this machine's own acceptors (for installations where the main role owns them;
// enable them first with bill_enable and coin_enable): a bill poll taking NT$100, 200,
// 500 and 1000 notes, and, when no note came, a coin poll. The amount in NT$, or 0.
// Never blocks.
VELTO_EXPORT int ruva_paid2_dollar(void);
// Asks the cash machine to pay amount NT$ of change. The five outputs (NT$50, NT$10,
// NT$5 and NT$1 coins paid out, and a fifth value passed through) are set to 0 and then
// filled from its answer; null outputs are skipped. 0 when it confirmed, else -1.
VELTO_EXPORT int ruva_return_change(int amount, int *count50, int *count10, int *count5,
                                    int *count1, int *extra);
// Asks the cash machine to pay amount NT$ of change for a special order; it uploads the
// coin counts to the change-info server itself and answers nothing. The five outputs are
// set to 0. Always 0; never waits.
VELTO_EXPORT int ruva_return_change_http(int specialid, int amount, int *count50, int *count10,
                                         int *count5, int *count1, int *extra);

// ---------------------------------------------------------------------------
// Cash machine, APM role.
// ---------------------------------------------------------------------------

// The service loop: call after ruva_init_apm_api on a thread handed over for good;
// never returns. Answers the main role's commands one at a time on UDP port 3001:
// enable_payment, disable_payment (one answer per enabled acceptor, bill first; at a
// disable a note still in escrow is returned to the customer, and coins read by the
// disable exchange are answered as amounts before "disable_payment_ok$"), paid_dollar
// (NT$100 notes only, other notes are returned to the customer; an answer per acceptor
// that took money, then "0$"), return_change and return_http_change (both forwarded to
// the change peer named by VELTO_APM_CHANGE_HOST, see README.md; the latter uploads the
// counts with http_post instead of answering). A command is chosen by its exact word
// (the text before the first ":" or "$"); anything else is logged and ignored. Commands
// are taken only from the addresses in VELTO_APM_ALLOW (unset: 127.0.0.1 only); others
// are neither acted on nor answered, only logged (at most a line a second). A
// VELTO_APM_ALLOW that is no list of IPv4 addresses ends the process at once (logged,
// reported to the PMS, exit status -1). Requests that arrive while a change request
// waits for the change peer are served after it, in order; a late answer of the change
// peer is logged and reported to the PMS.
VELTO_EXPORT void ruva_process_shared_apm(void);

// ---------------------------------------------------------------------------
// Change from this machine's hoppers. Hopper ids: 0 = NT$50, 1 = NT$10, 2 = NT$5,
// 3 = NT$1.
// ---------------------------------------------------------------------------

// Pays count coins (0 to 10) from one hopper; *paid receives the coins that came out.
// 0 all paid; -1 unknown id or count; -2 hopper not ready, payout never started (the
// hopper did not acknowledge the prepare command; *paid 0), or no count after a failed
// payout; -3 payout stopped early. Every negative result is logged and reported to
// the PMS ("ruva_return_n_changes: id=.. error: ret_value=.."). Blocks up to about 30 s
// for the readiness check, 15 s for the payout and 8 s more after a failure.
VELTO_EXPORT int ruva_return_n_changes(int id, int count, int *paid);
// Empties one hopper; *paid receives the coins paid out (counted against 500), 0 when
// the hopper did not acknowledge the prepare command (never started), or -1 when the
// hopper was not ready or its count could not be read. 0 when the hopper
// reported the end of the payout, else -1. Blocks up to about 540 s.
VELTO_EXPORT int ruva_return_all_changes(int id, int *paid);

// ---------------------------------------------------------------------------
// Diagnostics
// ---------------------------------------------------------------------------

// Prints an order's data on standard output exactly as passed, one "name=value" line
// each (items as itemname[i], itemcounts[i], itemprices[i]). Always 0.
VELTO_EXPORT int ruva_param_test(const char *paymentmethod, const char *stayortogo,
                                 const char *orderid, const char *orderdate, const char *ordertime,
                                 int totalitemcounts, char itemname[][50], int *itemcounts,
                                 int *itemprices, int totalprice, int discountamount,
                                 int finaltotal);
// One raw exchange with the NT$5 hopper: command mode, then the error-code request,
// printing "rx_len=.. rx_data[0] = ..". 1 when the exchange was carried out, 0 when
// command mode or the write failed. Blocks up to about 2.3 s.
VELTO_EXPORT int ruva_test(void);

VELTO_EXTERN_C_END

#ifdef __cplusplus
// APM role: forwards a change request of amount NT$ to the change peer (the cash
// commands' exchange, "return_change:<amount>$" with up to 2 s for the answer) and
// fills the five outputs from its answer. The peer is send_to_apm; in the APM role,
// where that is unset, the address named by VELTO_APM_CHANGE_HOST (port 3001). With
// no peer the request is logged and refused without sending anything. 0 or -1.
VELTO_EXPORT int return_change_func(int amount, int *count50, int *count10, int *count5,
                                    int *count1, int *extra);
#endif

#endif
