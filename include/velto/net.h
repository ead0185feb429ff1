// Network messaging: the process's UDP endpoint, the reports to the parking management
// system (PMS) and the watchdog thread, the requesting side of the cash commands sent to
// the APM role, and the change-info upload over HTTP. C++ linkage.
//
// Wire format of the UDP messages: ASCII text sent together with its terminating NUL
// byte (datagram length = text length + 1), one message per datagram. Commands to the
// APM role end in "$"; reports to the PMS are single-quoted JSON-like objects (see
// docs/outputs.md and docs/cash-channel.md for each of them).
//
// Deployment settings (read from the environment when the endpoints are set up):
//   VELTO_APM_HOST          IPv4 address of the APM peer (main role), default 127.0.0.1
//   VELTO_CHANGEINFO_HOST   address of the change-info server, default 127.0.0.1
#ifndef VELTO_NET_H
#define VELTO_NET_H

#include <netinet/in.h>
#include <pthread.h>

#include "export.h"
#include "base.h"

// ---------------------------------------------------------------------------
// UDP endpoints
// ---------------------------------------------------------------------------

// The process's one UDP socket (non-blocking): bound to port 2001 in the main role and
// to port 3001 in the APM role, on all local interfaces. 0 before initialisation.
VELTO_EXPORT extern int server_sockfd;
// Where PMS reports go: 127.0.0.1 port 3001 (main role) or port 4001 (APM role).
VELTO_EXPORT extern sockaddr_in send_to_pms;
// Where cash commands go in the main role: VELTO_APM_HOST port 3001. All zero in the
// APM role.
VELTO_EXPORT extern sockaddr_in send_to_apm;

// The host's first IPv4 address ("hostname -I"), filled by the initialisation entries
// and quoted in the counter reports.
VELTO_EXPORT extern char myip[256];
// Set to 0 by the initialisation entries.
VELTO_EXPORT extern char testmode_flag;

// Unused 5-byte frames kept as exported data: 02 01 F1 F2 03, 02 01 F2 F3 03,
// 02 01 F3 F4 03 and 02 01 00 00 03.
VELTO_EXPORT extern const unsigned char dat_enable_payment[5];
VELTO_EXPORT extern const unsigned char dat_disable_payment[5];
VELTO_EXPORT extern const unsigned char dat_polling_paid[5];
VELTO_EXPORT extern const unsigned char dat_return_changes[5];

// Creates a non-blocking IPv4 UDP socket bound to port on all local interfaces
// (address is not used). The descriptor, or the negative result of socket(). A failed
// bind (port in use) is not reported: the socket then sends from a port of the
// system's choice.
VELTO_EXPORT int udp_server_init(char *address, unsigned int port);
// Zeroes *out and fills it with IPv4, the dotted-quad address (malformed text gives
// 255.255.255.255) and port. Always 1.
VELTO_EXPORT int udp_client_init(char *address, unsigned int port, sockaddr_in *out);
// Receives one waiting datagram, at most size bytes (longer ones are cut), into buf
// without terminating it; stores the sender in *from. Never waits. Bytes received, or
// -1 when nothing waits, on error, or when buf or from is null.
VELTO_EXPORT int udp_recv(int sock, char *buf, int size, sockaddr_in *from);
// Sends len bytes of data as one datagram to *to. Bytes sent, or -1 (also for null data).
VELTO_EXPORT int udp_send(int sock, char *data, int len, sockaddr_in *to);
// Main role: socket on port 2001, PMS at 127.0.0.1:3001, APM peer at
// VELTO_APM_HOST:3001. Logs "SVR_UDP: Ok", "PMS_UDP: Ok", "APM_UDP: Ok". 1 or 0.
VELTO_EXPORT int init_udp();
// APM role: socket on port 3001, PMS at 127.0.0.1:4001; send_to_apm stays zero. 1 or 0.
VELTO_EXPORT int init_udp_apm();

// ---------------------------------------------------------------------------
// PMS reports and watchdog. Each sends one datagram from server_sockfd to send_to_pms
// and returns udp_send's result (bytes sent including the NUL, or -1). Nothing is
// awaited. Any thread; the report senders share the socket without a lock (each report
// is one send call).
// ---------------------------------------------------------------------------

// Seconds since the epoch (wall clock) of the last watchdog report, -1 for none yet.
// Written by the watchdog thread only (and set to -1 by ruva_init_api before it starts
// the thread). For reading: the period runs on the monotonic clock, and of the values a
// host may write only -1 counts (the next call sends at once).
VELTO_EXPORT extern int prev_watchdog_pms_sent_time;
// The watchdog thread, started by ruva_init_api.
VELTO_EXPORT extern pthread_t watchdog_handle;

// Sends {'flag':'watchdog','station_name':'APM','time':'hh:mm:ss','usage':'NN%'} when no
// watchdog was sent yet (or prev_watchdog_pms_sent_time is -1) or at least period whole
// seconds of the monotonic clock have passed since the last one, so that a step of the
// wall clock neither silences nor hurries the watchdog; the time field is the wall
// clock's. The usage is the use percentage of the file system holding the data root, the
// word "df -l -H <root>" prints in its Use% column, read with statfs (no process is
// started) only when a report is due. Result: bytes sent, or 0 when no report was due
// (-1 on a failed send). Not logged.
VELTO_EXPORT int send_pms_watchdog(int period);
// Sends {'flag':'message','station_name':'apm','time':'<detail time>','messages':'...'}.
// Removes the last character of text in the caller's buffer first (callers end their
// text with a newline). At most 913 characters of the text are sent. Logs
// "[M]: send_pms_message(RAW): <report>". -1 for a null text.
VELTO_EXPORT int send_pms_message(char *text);
// Sends {'flag':'receiptcounter','receipt':'N','ip':'<myip>'} and logs it.
VELTO_EXPORT int send_pms_receipt_count(int receipt);
// Sends {'flag':'hoppercounter','h50':'A','h10':'B','h5':'C','h1':'D','ip':'<myip>'} and
// logs it.
VELTO_EXPORT int send_pms_hopper_count(int h50, int h10, int h5, int h1);
// Sends {'flag':'payment','station_name':'APM','time':'<display time>','ip':'<myip>'}
// (a payment took place at this kiosk) and logs it.
VELTO_EXPORT int send_pms_payment();
// Body of the watchdog thread: logs "[U], watchdog_task Ok", then calls
// send_pms_watchdog(5) every 50 ms. Never returns.
VELTO_EXPORT void *watchdog_task(void *arg);

// ---------------------------------------------------------------------------
// Cash commands to the APM role (main role). Each sends its request to send_to_apm and,
// except the HTTP change request, polls server_sockfd for the answer: up to 10 empty
// polls 200 ms apart, so a silent peer costs about 2 s. Only datagrams from send_to_apm's
// address and port are answers; anyone else's counts as an empty poll and is logged (at
// most a line a second). Before a request goes out, what waits on the socket is read:
// amounts are kept for the next send_apm_paid_dollar, a late "return_change_ok" is
// logged and reported to the PMS ("apm_late_answer: <answer>"), the rest is logged and
// dropped, so no late answer satisfies a later request. One exchange at a time (the
// calling host thread).
// ---------------------------------------------------------------------------

// "enable_payment$". 0 on "enable_payment_ok", -1 on "enable_payment_err" or no answer.
// Money still kept from earlier exchanges is first reported to the PMS as
// "apm_late_money: amount=<NT$>" and dropped from the store (it belongs to no customer
// of the payment that starts).
VELTO_EXPORT int send_apm_enable_payment();
// "disable_payment$". 0 on "disable_payment_ok", -1 on "disable_payment_err" or no answer.
VELTO_EXPORT int send_apm_disable_payment();
// "paid_dollar$". Money kept from an earlier exchange first (the answers to this
// request are then read by the next call); else the amount in NT$ of the first answer
// that is money (1 to 2000: a note, a coin, or the total of several coins), or 0 on a
// "0$" answer or no answer. Other answers are logged and read as no answer.
VELTO_EXPORT int send_apm_paid_dollar();
// "return_change:<amount>$". Sets the five outputs (NT$50, NT$10, NT$5 and NT$1 coins
// paid out and a fifth value passed through) to 0, then fills them from the
// "return_change_ok:a:b:c:d:e" answer. 0 on an ok answer, -1 on "return_change_err"
// (nothing was paid) or when the request could not be sent, -2 (VELTO_CHANGE_UNKNOWN) when
// the outcome is not known: the answer was "return_change_unknown", or none came within
// the wait (25 empty polls 200 ms apart, at most 6 s on the monotonic clock). Null
// outputs are skipped.
VELTO_EXPORT int send_apm_return_change(int amount, int *count50, int *count10, int *count5,
                                        int *count1, int *extra);
// "return_http_change:<order id>:<amount>$". Sets the five outputs to 0 and returns 0 at
// once; no answer is awaited (the APM role uploads the result over HTTP).
VELTO_EXPORT int send_apm_return_change_http(int specialid, int amount, int *count50, int *count10,
                                             int *count5, int *count1, int *extra);

// ---------------------------------------------------------------------------
// Change-info upload
// ---------------------------------------------------------------------------

// POSTs service=order, operation=upload_return_change_info, specialid, 50, 10, 5 and 1
// (form-encoded, in this order) to http://<VELTO_CHANGEINFO_HOST>:5061/. Prints the
// answer's body and "Success." (or the error text) on standard output, each line ending
// in "\r\n"; traces the exchange to /tmp/httpLog.txt. Blocks for at most 3 s to connect
// and 5 s in all. Called by the APM role's service loop.
VELTO_EXPORT void http_post(int specialid, int count50, int count10, int count5, int count1);

#endif
