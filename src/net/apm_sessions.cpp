#include "net/apm_sessions.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "base/log_internal.h"
#include "net/apm_client.h"
#include "velto/net.h"

namespace velto {

namespace {

std::array<Session, kMaxSessions> g_sessions{};
unsigned long g_use = 0;

// Handshake nonces seen in this boot, so that a captured handshake replayed in the same
// boot opens nothing. A replay from before a restart opens a session that never serves a
// request (its requests' counters and session are the kiosk's own secret-bound ones): it
// is the first to make room.
constexpr std::size_t kNoncesKept = 256;
std::array<std::array<char, kIdHex + 1>, kNoncesKept> g_nonces{};
std::size_t g_nonce_next = 0;
std::size_t g_nonce_count = 0;

bool nonce_seen(const char *nonce) {
    for (std::size_t i = 0; i < g_nonce_count; ++i) {
        if (std::strcmp(g_nonces[i].data(), nonce) == 0) return true;
    }
    return false;
}

void remember_nonce(const char *nonce) {
    std::memcpy(g_nonces[g_nonce_next].data(), nonce, kIdHex + 1);
    g_nonce_next = (g_nonce_next + 1) % kNoncesKept;
    if (g_nonce_count < kNoncesKept) ++g_nonce_count;
}

// An amount that will never reach the kiosk: the customer's money, so the operator
// hears of it.
void report_undelivered(int value, const char *why) {
    write_logf("ruva_process_shared_apm: NT$%d never acknowledged by the kiosk (%s)\n", value, why);
    char message[64];
    std::snprintf(message, sizeof message, "apm_undelivered_money: amount=%d\n", value);
    send_pms_message(message);
}

// Drops the amounts up to ack (taken by the kiosk).
void drop_acknowledged(Session &s, std::uint32_t ack) {
    std::size_t keep = 0;
    for (std::size_t i = 0; i < s.pending_count; ++i) {
        if (s.pending[i].seq > ack) s.pending[keep++] = s.pending[i];
    }
    s.pending_count = keep;
}

void close_session(Session &s, const char *why) {
    for (std::size_t i = 0; i < s.pending_count; ++i) report_undelivered(s.pending[i].value, why);
    s = Session{};
}

// The slot for a new session: a free one, else the least recently used session that
// never served a request, else the least recently used one with nothing pending, else the
// least recently used one (its pending amounts reported).
Session &room_for_session() {
    auto rank = [](const Session &s) {
        return !s.open ? 0 : !s.served ? 1 : s.pending_count == 0 ? 2 : 3;
    };
    Session *best = &g_sessions[0];
    for (Session &s : g_sessions) {
        const int r = rank(s), b = rank(*best);
        if (r < b || (r == b && s.used < best->used)) best = &s;
    }
    if (best->open) close_session(*best, "its session was closed to make room for a new one");
    return *best;
}

}  // namespace

Session *apm_session_open(const HandshakeTag &h, const sockaddr_in &from, const char **why) {
    if (nonce_seen(h.nonce)) {
        *why = "replayed handshake";
        return nullptr;
    }
    remember_nonce(h.nonce);
    if (Session *prev = apm_session_find(h.prev_session)) {
        drop_acknowledged(*prev, h.prev_ack);
        close_session(*prev, "the kiosk application restarted before taking it");
    }
    Session &s = room_for_session();
    s.open = true;
    apm_random_id(s.id);
    std::memcpy(s.nonce, h.nonce, sizeof s.nonce);
    s.from = from;
    s.used = ++g_use;
    return &s;
}

Session *apm_session_find(const char *id) {
    for (Session &s : g_sessions) {
        if (s.open && std::strcmp(s.id, id) == 0) return &s;
    }
    return nullptr;
}

bool apm_session_take(Session &s, const RequestTag &t, const sockaddr_in &from, const char **why) {
    if (!same_endpoint(from, s.from)) {
        *why = "request from another address than its session's";
        return false;
    }
    if (t.counter <= s.last_counter) {
        *why = "replayed or out of order (counter not above the last one taken)";
        return false;
    }
    s.last_counter = t.counter;
    s.served = true;
    s.used = ++g_use;
    drop_acknowledged(s, t.ack);
    return true;
}

std::uint32_t apm_session_add_amount(Session &s, int value) {
    if (s.pending_count == kMaxPendingAmounts) {
        report_undelivered(s.pending[0].value, "too many amounts waiting for acknowledgement");
        std::memmove(s.pending, s.pending + 1, (kMaxPendingAmounts - 1) * sizeof s.pending[0]);
        --s.pending_count;
    }
    const std::uint32_t seq = ++s.last_seq;
    s.pending[s.pending_count++] = PendingAmount{seq, value};
    return seq;
}

void apm_sessions_reset() {
    g_sessions.fill(Session{});
    g_nonce_count = 0;
    g_nonce_next = 0;
}

}  // namespace velto
