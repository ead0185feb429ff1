// The cash commands' channel between the kiosk application's side (main role) and the
// cash machine (APM role), as both sides of it share it inside the library: who counts
// as the peer, what happens to datagrams from anyone else, money that arrived outside
// the exchange it belonged to, and answers that came too late. Internal to the library.
#ifndef VELTO_SRC_NET_APM_CLIENT_H
#define VELTO_SRC_NET_APM_CLIENT_H

#include <netinet/in.h>

#include <cstddef>

namespace velto {

// The largest amount one paid-dollar answer may carry: a NT$1000 note, the largest the
// acceptor knows, and the coins of one poll stay far below it. Anything larger (or a
// negative or non-numeric answer) is no amount: logged and treated as no answer.
constexpr int kMaxPaidAnswer = 2000;
// The largest change request the cash machine serves: change never exceeds what was
// paid, and that is far below this.
constexpr int kMaxChangeRequest = 100000;

// The decimal number that is the whole of text (an optional "-" and 1 to 10 digits,
// nothing else) into *out, within [lo, hi]. False, *out untouched, otherwise.
bool parse_int_in(const char *text, int lo, int hi, int *out);
// Same over the first len characters of text.
bool parse_int_in(const char *text, std::size_t len, int lo, int hi, int *out);

// Whether a datagram came from exactly this address and port.
bool same_endpoint(const sockaddr_in &a, const sockaddr_in &b);

// Datagrams that reach the waiting side of an exchange but do not come from its peer
// (the change peer in the APM role). The cash machine's service loop sets a sink so
// that the kiosk's requests arriving during its change exchange are served after it;
// without a sink (main role) they are refused and logged.
using RequestSink = void (*)(const char *bytes, int len, const sockaddr_in &from);
void set_request_sink(RequestSink sink);

// A datagram from the peer that came while no exchange waits for it (the cash machine's
// change peer answering outside a change exchange), len bytes of it read into bytes
// (NUL-terminated, changed in place). Without the key it is a late answer, reported as
// above. With the key only an answer validly tagged for a request this process sent,
// and not taken before, is a late answer; anything else (forged, replayed, untagged) is
// refused, logged as the channel's refusals are, and reported nowhere.
void take_stray_answer(char *bytes, int len, const char *log_name);

// Money kept for the next paid-dollar call: amounts that an enable, disable or change
// exchange read, or that waited on the socket before an exchange. Bounded: when every
// slot is taken the amount is added to the last one, so no money is ever dropped.
void keep_money(int amount, const char *log_name);
// Takes the oldest kept amount. False when none is kept.
bool take_kept_money(int *amount);

// The kiosk side (main role) records the kept money, and with the key its session and the
// last amount it took, in <data root>/cash/kept-money, so that money read but not yet
// handed to the host survives the kiosk application. Called by init_udp: switches the
// record on and reports what a previous process left in it to the PMS
// ("apm_late_money: amount=<NT$>").
void kept_money_restore();

// How long a change exchange waits: empty polls 200 ms apart, and a cap on the monotonic
// clock that strangers' datagrams cannot stretch.
struct ChangeWait {
    int empty_polls;
    long long cap_ms;
};
// The cash machine's forward to its change peer: 10 polls, at most 2.4 s.
constexpr ChangeWait kForwardWait = {10, 2400};
// The kiosk's wait for the cash machine's change answer: it covers the forward above,
// the cash machine's 50 ms loop pause and the LAN with room: 25 polls, at most 6 s.
constexpr ChangeWait kKioskChangeWait = {25, 6000};
// A change exchange's result when its outcome is not known: no decisive answer came in
// the wait, or the answer was "return_change_unknown". Coins may have been paid.
constexpr int kChangeUnknown = -2;
// The change exchange: "return_change:<amount>$" to send_to_apm, the outputs filled from
// a "return_change_ok" answer. 0 paid, -1 nothing paid, kChangeUnknown.
int change_exchange(int amount, int *count50, int *count10, int *count5, int *count1, int *extra,
                    const ChangeWait &wait);

// "a.b.c.d:port" of an address, for log lines.
void endpoint_text(const sockaddr_in &a, char *out, std::size_t size);

}  // namespace velto

#endif
