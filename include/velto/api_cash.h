// Cash payment entries (main role): the cash machine's acceptors switched and polled
// over UDP, and this machine's own acceptors polled directly. Plain C symbols.
#ifndef VELTO_API_CASH_H
#define VELTO_API_CASH_H

#include "export.h"
#include "api_results.h"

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
// With VELTO_APM_KEY set, commands go in a session the cash machine issued and carry a
// tag; only an answer tagged for the command now waiting decides it (docs/cash-channel.md).
// The socket is connected to the cash machine, so nobody else's datagrams reach it.
//
// A payment: ruva_enable_payment, ruva_paid_dollar until the fee is covered,
// ruva_disable_payment, then ruva_paid_dollar again until it returns 0 (a coin or note
// inserted at the last moment is reported after the disable). Money still kept when the
// next ruva_enable_payment starts belongs to no customer of that payment: it is logged
// and reported to the PMS as "apm_late_money: amount=<NT$>", never credited.
// ---------------------------------------------------------------------------

// Switches the bill and coin acceptors on, after reporting money kept from before to
// the PMS as late money (see above). Returns 0 when the cash machine confirmed, else -1.
VELTO_EXPORT int ruva_enable_payment(void);
// Switches them off; money answered meanwhile is kept for the next ruva_paid_dollar.
// Returns 0 when the cash machine confirmed, else -1.
VELTO_EXPORT int ruva_disable_payment(void);
// Asks what was taken in since the last call. Returns the amount in NT$ (a NT$100 note,
// a coin or the total of several coins), or 0. Call it repeatedly while the payment runs, and
// after ruva_disable_payment until it returns 0; each amount is reported once. Money
// kept from an earlier exchange is returned first. Only an answer of 1 to 2000 is money;
// anything else is logged and read as no answer. Kept money is recorded under the data
// root (cash/kept-money) before this returns; if the kiosk application ends before it is
// handed out, the next start reports it to the PMS ("apm_late_money: amount=<NT$>").
// With VELTO_APM_KEY set, each amount the cash machine answers is numbered and answered
// again until a later request acknowledges it, so it arrives exactly once whatever the
// loss, order or duplication of datagrams.
VELTO_EXPORT int ruva_paid_dollar(void);
// Polls this machine's own acceptors (for installations where the main role owns them;
// enable them first with bill_enable and coin_enable): a bill poll taking NT$100, 200,
// 500 and 1000 notes, and, when no note came, a coin poll. Returns the amount in NT$, or
// 0. An acceptor that start-up left not ready is not polled (as a disabled one): with
// neither ready the result is 0 and nothing is sent; ruva_device_status tells the host
// which acceptor is out of order. Never blocks.
VELTO_EXPORT int ruva_paid2_dollar(void);
// Asks the cash machine to pay amount NT$ of change. The five outputs (NT$50, NT$10,
// NT$5 and NT$1 coins paid out, and a fifth value passed through) are set to 0 and then
// filled from its answer; null outputs are skipped. Blocks up to about 5 s (25 empty
// polls 200 ms apart, at most 6 s): longer than the cash machine's own wait for its change
// peer (at most 2.4 s), so the cash machine's answer arrives within it.
// Returns:
//   0                     the change was paid; the outputs hold the coins.
//   -1                    nothing was paid (refused, a bad amount, no change peer, or the
//                         request could not be sent): the host may ask again.
//   VELTO_CHANGE_UNKNOWN  (-2) the outcome is not known: the cash machine forwarded the
//                         request but its change peer did not confirm in time, or no
//                         answer came. Coins may have been paid. Reported at once to the
//                         PMS as "apm_change_unknown: amount=<NT$>"; the late answer, when
//                         it comes, is reported as "apm_late_answer: <answer>". The host
//                         must not ask again on its own (the customer could be paid twice).
// An answer that comes after the wait never answers a later request. With the key set,
// the cash machine takes each request once, so it never pays one request twice.
VELTO_EXPORT int ruva_return_change(int amount, int *count50, int *count10, int *count5,
                                    int *count1, int *extra);
// Asks the cash machine to pay amount NT$ of change for a special order; it uploads the
// coin counts to the change-info server itself and answers nothing. The five outputs are
// set to 0. Returns 0 always; never waits.
VELTO_EXPORT int ruva_return_change_http(int specialid, int amount, int *count50, int *count10,
                                         int *count5, int *count1, int *extra);

// ---------------------------------------------------------------------------
// The cash channel's check, for the technician (velto-check channel) and for a host's
// start-up check: one harmless status exchange with the cash machine (VELTO_APM_HOST,
// port 3001) on a socket of its own, so it may run beside the cash commands. Nothing is
// switched, paid or counted. With VELTO_APM_KEY set the exchange is authenticated; then
// (or when that brings no answer) a plain status request tells a cash machine without a
// key from one with another key. Blocks up to about 4 s. Returns VELTO_CHANNEL_OK when
// the cash machine answered with a tag this board's key verifies, VELTO_CHANNEL_NO_KEY
// when one board holds a key and the other none (cash commands fail),
// VELTO_CHANNEL_KEY_MISMATCH when both hold different keys, VELTO_CHANNEL_NOT_AUTHENTICATED
// when neither holds a key (the cash machine answered: cash commands work, without
// authentication), VELTO_CHANNEL_NO_ANSWER when the cash machine did not answer (down,
// unreachable, or this board not in its VELTO_APM_ALLOW), and VELTO_CHANNEL_FAILED when
// the check could not run (settings not sound, no socket). detail (size bytes, may be
// null) gets one sentence saying why; it never shows the key.
// ---------------------------------------------------------------------------
#define VELTO_CHANNEL_OK 0
#define VELTO_CHANNEL_NO_KEY 1
#define VELTO_CHANNEL_KEY_MISMATCH 2
#define VELTO_CHANNEL_NO_ANSWER 3
#define VELTO_CHANNEL_NOT_AUTHENTICATED 4
#define VELTO_CHANNEL_FAILED (-1)
VELTO_EXPORT int ruva_check_apm_channel(char *detail, int size);

VELTO_EXTERN_C_END

#endif
