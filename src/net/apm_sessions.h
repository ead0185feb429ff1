// The cash machine's sessions of the authenticated cash channel: issued to a kiosk by a
// handshake during this boot, held in memory only, never reopened. A request is served
// only in a session the cash machine holds, with a counter above the last one taken in
// it, from the address the session was opened from; an unknown session is refused, never
// taken as new. Each session keeps the amounts it answered until the kiosk acknowledges
// them. Internal to the library.
#ifndef VELTO_SRC_NET_APM_SESSIONS_H
#define VELTO_SRC_NET_APM_SESSIONS_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "net/apm_auth.h"

namespace velto {

// Sessions held at once: a kiosk board, a second board, a few channel checks.
constexpr std::size_t kMaxSessions = 16;
// Amounts a session keeps until acknowledged: a payment's polls are acknowledged one by
// one, so a handful is all a kiosk ever leaves open; beyond this the oldest is reported.
constexpr std::size_t kMaxPendingAmounts = 32;

struct PendingAmount {
    std::uint32_t seq;
    int value;
};

struct Session {
    bool open;
    char id[kIdHex + 1];
    char nonce[kIdHex + 1];  // the handshake's: binds every answer of the session
    sockaddr_in from;        // where it was opened from; requests must come from there
    std::uint32_t last_counter;
    std::uint32_t last_seq;  // of the last amount answered in it
    bool served;             // a request was served in it (a replayed handshake's never is)
    unsigned long used;      // larger: used more recently
    PendingAmount pending[kMaxPendingAmounts];
    std::size_t pending_count;
};

// Opens a session for a verified handshake from `from`. Null when the handshake's nonce
// was seen before in this boot (a replay); *why says so. Closes the session the handshake
// names as its previous one, if held: amounts after its prev ack are reported.
Session *apm_session_open(const HandshakeTag &h, const sockaddr_in &from, const char **why);
// The open session with this id, or null.
Session *apm_session_find(const char *id);
// Takes a verified request in s: false (with *why) when its counter is not above the
// last one or it came from elsewhere. On success the amounts up to ack are dropped.
bool apm_session_take(Session &s, const RequestTag &t, const sockaddr_in &from, const char **why);
// Gives the next sequence number to an amount answered in s and keeps it until it is
// acknowledged.
std::uint32_t apm_session_add_amount(Session &s, int value);
// Closes every session (tests; a restart does the same).
void apm_sessions_reset();

}  // namespace velto

#endif
