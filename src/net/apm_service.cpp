// The serving side of the cash commands: the cash machine (APM role) takes the kiosk
// application's requests on UDP port 3001 from its allowed senders only, chooses the
// handler by the request's exact command word, drives the acceptors through the entry's
// hooks and forwards change requests to its change peer. Requests that arrive while a
// change request waits for the peer are served after it, in order.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/trace.h"
#include "base/clock.h"
#include "base/line_io.h"
#include "base/log_internal.h"
#include "base/settings_check.h"
#include "net/apm_auth.h"
#include "net/apm_client.h"
#include "net/apm_service.h"
#include "net/apm_sessions.h"
#include "net/cash_words.h"
#include "net/messages.h"
#include "velto/api_apm.h"
#include "velto/net.h"

namespace {

// The setting naming the cash machine's change peer, for the APM role (where send_to_apm
// is not set by the UDP set-up). No default: without it change requests are refused.
constexpr char kChangeHostEnv[] = "VELTO_APM_CHANGE_HOST";

constexpr int kRequestSize = 100;  // one request datagram is read up to 100 bytes
// With the key a request carries its tag after the "$" and is read up to 200 bytes.
constexpr int kTaggedRequestSize = velto::kTaggedDatagramMax;
constexpr int kLoopPauseUs = 50000;  // between requests, and when none waits

void zero(int *out) {
    if (out != nullptr) *out = 0;
}

void zero_counts(int *a, int *b, int *c, int *d, int *e) {
    zero(a);
    zero(b);
    zero(c);
    zero(d);
    zero(e);
}

// The answers to the request being served, sent to the address it came from; with the
// key, tagged for it (defined below, with the state of the request being served).
// text is an answer's text with its "$"; seq an amount's sequence number in the session.
void answer_text(const char *text, std::uint32_t seq, const sockaddr_in &to);
// Answers an amount in NT$ as "<amount>$" (with the key, numbered in the session).
void answer_amount(int value, const sockaddr_in &to);

// Answers word, with its numbers.
void answer_word(const char *word, const sockaddr_in &to, std::initializer_list<int> numbers = {}) {
    char text[80];  // the longest answer: a word, 5 numbers of 11 characters, their marks
    velto::cash_text(text, sizeof text, word, numbers);
    answer_text(text, 0, to);
}

bool address_set(const sockaddr_in &a) {
    return a.sin_family != 0 && a.sin_addr.s_addr != 0;
}

// Fills send_to_apm from VELTO_APM_CHANGE_HOST when it is still unset, as in the APM
// role. True when a peer address is there; false without the setting, or when the
// settings are invalid (refused and logged).
bool change_peer_ready() {
    if (address_set(send_to_apm)) return true;
    if (!velto::settings_sound("return_change_func")) return false;
    const velto::Settings &s = velto::settings();
    if (s.change_host[0] == '\0') return false;
    char host[velto::kAddressText];
    std::memcpy(host, s.change_host, sizeof host);
    udp_client_init(host, s.change_port, &send_to_apm);
    return true;
}

// The change amount of a request: the whole text after the ":" must be a number.
// Zero, negative or no number: the request is dropped without an answer; a number
// beyond any change the kiosk pays is refused with an answer.
enum class Amount { kGood, kDrop, kRefuse };
Amount change_amount(const char *digits, int *amount) {
    int v = 0;
    if (!velto::parse_int_in(digits, INT_MIN, INT_MAX, &v)) {
        velto::write_logf("return_change err: no amount in %s\n", digits);
        return Amount::kDrop;
    }
    if (v <= 0) return Amount::kDrop;
    if (v > velto::kMaxChangeRequest) {
        velto::write_logf("return_change err: amount %d too large\n", v);
        return Amount::kRefuse;
    }
    *amount = v;
    return Amount::kGood;
}

void handle_return_change(const char *text, const sockaddr_in &from, const velto::CashAcceptors &) {
    int c50 = 0, c10 = 0, c5 = 0, c1 = 0, extra = 0;
    const char *colon = std::strchr(text, velto::kNumberMark);
    if (colon == nullptr) {
        velto::write_logf("return_change err\n");
        answer_word(velto::kReturnChangeErr, from);
        return;
    }
    int amount = 0;
    Amount a = change_amount(colon + 1, &amount);
    if (a == Amount::kDrop) return;
    if (a == Amount::kRefuse) {
        answer_word(velto::kReturnChangeErr, from);
        return;
    }
    int r = return_change_func(amount, &c50, &c10, &c5, &c1, &extra);
    if (r == velto::kChangeUnknown) {
        // Forwarded, but the change peer did not confirm in time: coins may have come
        // out. Never "err", which would tell the kiosk that nothing was paid.
        velto::write_logf("return_change unknown: the change peer did not answer in time\n");
        answer_word(velto::kReturnChangeUnknown, from);
        return;
    }
    if (r < 0) {
        velto::write_logf("return_change err: val=%d\n", r);
        answer_word(velto::kReturnChangeErr, from);
        return;
    }
    velto::write_logf("return_change ok\n");
    answer_word(velto::kReturnChangeOk, from, {c50, c10, c5, c1, extra});
}

void handle_return_http_change(const char *text, const sockaddr_in &,
                               const velto::CashAcceptors &) {
    int c50 = 0, c10 = 0, c5 = 0, c1 = 0, extra = 0;
    const char *first = std::strchr(text, velto::kNumberMark);
    const char *second = first != nullptr ? std::strchr(first + 1, velto::kNumberMark) : nullptr;
    if (second == nullptr) {
        velto::write_logf("return_change err\n");
        return;
    }
    int order_id = 0;
    if (!velto::parse_int_in(first + 1, static_cast<std::size_t>(second - first - 1), INT_MIN,
                             INT_MAX, &order_id)) {
        velto::write_logf("return_change err: no order id in %s\n", text);
        return;
    }
    int amount = 0;
    if (change_amount(second + 1, &amount) != Amount::kGood) return;
    int r = return_change_func(amount, &c50, &c10, &c5, &c1, &extra);
    if (r < 0) {
        velto::write_logf("return_change err: val=%d\n", r);
        return;
    }
    velto::write_logf("return_change ok\n");
    http_post(order_id, c50, c10, c5, c1);
}

// The acceptors in the order their answers go out: the bill acceptor's first.
constexpr velto::Acceptor kAcceptorOrder[] = {velto::Acceptor::kBill, velto::Acceptor::kCoin};

// Answers the money an acceptor read, if any.
void answer_money(const velto::AcceptorReport &r, const sockaddr_in &from) {
    if (r.money > 0) answer_amount(r.money, from);
}

// Switches the acceptors in use one after the other and answers each one's outcome as soon
// as it is known (money it read first), so that the bill acceptor's answer never waits for
// the coin acceptor's tries.
void handle_switch(velto::AcceptorReport (*hook)(velto::Acceptor), const char *ok, const char *err,
                   const sockaddr_in &from) {
    for (velto::Acceptor a : kAcceptorOrder) {
        const velto::AcceptorReport r = hook(a);
        if (!r.in_use) continue;
        answer_money(r, from);
        answer_word(r.switched ? ok : err, from);
    }
}

void handle_enable(const char *, const sockaddr_in &from, const velto::CashAcceptors &a) {
    handle_switch(a.enable, velto::kEnablePaymentOk, velto::kEnablePaymentErr, from);
}

void handle_disable(const char *, const sockaddr_in &from, const velto::CashAcceptors &a) {
    handle_switch(a.disable, velto::kDisablePaymentOk, velto::kDisablePaymentErr, from);
}

// Each acceptor in use is polled and its money answered, then "0$" ends the answers.
void handle_paid(const char *, const sockaddr_in &from, const velto::CashAcceptors &a) {
    for (velto::Acceptor acceptor : kAcceptorOrder) {
        const velto::AcceptorReport r = a.paid_dollar(acceptor);
        if (r.in_use) answer_money(r, from);
    }
    answer_word(velto::kPaidNothing, from);
}

// The technician's check of the channel: touches nothing, only answers (tagged when the
// key is set, as every answer).
void handle_status(const char *, const sockaddr_in &from, const velto::CashAcceptors &) {
    answer_word(velto::kStatusOk, from);
}

// The cash machine's commands, chosen by the exact command word: the text before the
// first ":" (or the whole text, which was cut at its "$").
struct Command {
    const char *word;
    void (*handler)(const char *text, const sockaddr_in &from, const velto::CashAcceptors &a);
};
constexpr Command kCommands[] = {
    {velto::kDisablePayment, handle_disable},
    {velto::kEnablePayment, handle_enable},
    {velto::kPaidDollar, handle_paid},
    {velto::kReturnChange, handle_return_change},
    {velto::kReturnHttpChange, handle_return_http_change},
    {velto::kStatus, handle_status},
};

// ---------------------------------------------------------------------------
// Who may command the cash machine: VELTO_APM_ALLOW, comma-separated IPv4 addresses;
// unset, this board only (127.0.0.1).
// ---------------------------------------------------------------------------

constexpr char kAllowEnv[] = "VELTO_APM_ALLOW";
velto::RateLimitedLog g_refused_log;
velto::RateLimitedLog g_status_log;

// Ends the process as a failed start-up does: logged, reported to the PMS, status -1.
[[noreturn]] void fail_start(const char *text) {
    char message[velto::kSettingsErrorText + 64];
    std::snprintf(message, sizeof message, "%s", text);
    write_log(message);
    send_pms_message(message);
    velto::log_flush();
    velto::trace_flush();
    _exit(-1);
}

// The cash machine serves only with sound settings: a bad VELTO_APM_ALLOW (or any other
// setting) ends the process here, as a failed start-up does. Logs who it takes cash
// commands from.
void check_settings() {
    const velto::Settings &s = velto::settings();
    if (s.error_what[0] != '\0') {
        char message[velto::kSettingsErrorText + 64];
        std::snprintf(message, sizeof message, "ruva_process_shared_apm: %s\n", s.error_what);
        fail_start(message);
    }
    if (s.allow_text[0] == '\0') {
        velto::write_logf(
            "ruva_process_shared_apm: %s unset: cash commands taken from "
            "127.0.0.1 only\n",
            kAllowEnv);
    } else {
        velto::write_logf("ruva_process_shared_apm: cash commands taken from %s\n", s.allow_text);
    }
}

bool allowed_sender(const sockaddr_in &from) {
    const velto::Settings &s = velto::settings();
    for (std::size_t i = 0; i < s.allowed_count; ++i) {
        if (from.sin_addr.s_addr == s.allowed[i]) return true;
    }
    return false;
}

void refuse(const sockaddr_in &from) {
    char who[32];
    velto::endpoint_text(from, who, sizeof who);
    g_refused_log.note("ruva_process_shared_apm: refused a command from", who);
}

// Requests that arrived while the cash machine waited for its change peer: served
// after that wait, in arrival order. The kiosk sends one request at a time, so a
// handful of slots is plenty; should they ever fill, the newest is dropped and logged.
struct Request {
    char text[kTaggedRequestSize + 1];
    int len;
    sockaddr_in from;
};

// The change request now being forwarded to the change peer (text as received, tag
// included, and sender), so that a copy of it arriving meanwhile is not paid again.
Request g_forwarding{};
bool g_forwarding_active = false;

bool change_request(const char *text) {
    return velto::word_then(text, velto::kReturnChange, velto::kNumberMark) ||
           velto::word_then(text, velto::kReturnHttpChange, velto::kNumberMark);
}
constexpr std::size_t kDeferredMax = 16;
std::array<Request, kDeferredMax> g_deferred{};
std::size_t g_deferred_head = 0;
std::size_t g_deferred_count = 0;

void defer_request(const char *bytes, int len, const sockaddr_in &from) {
    if (!allowed_sender(from)) {
        refuse(from);
        return;
    }
    if (g_forwarding_active && velto::same_endpoint(from, g_forwarding.from) &&
        len == g_forwarding.len &&
        std::memcmp(bytes, g_forwarding.text, static_cast<std::size_t>(len)) == 0) {
        velto::write_logf(
            "ruva_process_shared_apm: a copy of the change request being paid, not served\n");
        return;
    }
    if (g_deferred_count == kDeferredMax) {
        velto::write_logf("ruva_process_shared_apm: request dropped, %zu already waiting\n",
                          kDeferredMax);
        return;
    }
    Request &r = g_deferred[(g_deferred_head + g_deferred_count) % kDeferredMax];
    r.len = std::min(len, kTaggedRequestSize);
    std::memcpy(r.text, bytes, static_cast<std::size_t>(r.len));
    r.text[r.len] = '\0';
    r.from = from;
    ++g_deferred_count;
}

bool take_deferred(Request *out) {
    if (g_deferred_count == 0) return false;
    *out = g_deferred[g_deferred_head];
    g_deferred_head = (g_deferred_head + 1) % kDeferredMax;
    --g_deferred_count;
    return true;
}

// The request being served, which the answers are tagged for (key set).
struct Serving {
    velto::Session *session = nullptr;  // null: no tagged answer may go out
    char session_id[velto::kIdHex + 1] = "";
    const char *binding = "";
    std::uint32_t counter = 0;
    unsigned next_index = 0;
};
Serving g_serving;

void serve_as(velto::Session *s, const char *session_id, const char *binding,
              std::uint32_t counter) {
    g_serving = Serving{};
    g_serving.session = s;
    std::memcpy(g_serving.session_id, session_id, sizeof g_serving.session_id);
    g_serving.binding = binding;
    g_serving.counter = counter;
}

// A kiosk's handshake: opens a session and answers "session_ok" in it.
void open_session(const char *tag, const sockaddr_in &from) {
    velto::HandshakeTag h{};
    velto::TagCheck c = velto::apm_check_handshake(tag, &h);
    if (c != velto::TagCheck::kOk) {
        velto::apm_auth_refuse(true, velto::apm_tag_fault(c));
        return;
    }
    const char *why = "";
    velto::Session *s = velto::apm_session_open(h, from, &why);
    if (s == nullptr) {
        velto::apm_auth_refuse(true, why);
        return;
    }
    velto::write_logf("ruva_process_shared_apm: session opened%s\n",
                      h.key == velto::KeyUsed::kRollover ? " (rollover key)" : "");
    serve_as(s, s->id, s->nonce, 0);
    answer_word(velto::kSessionOk, from);
    g_serving = Serving{};
}

// A request naming a session this cash machine does not hold (it restarted, or the
// session was closed for room, or the request was captured in an earlier boot): refused,
// and said to the sender so that a live kiosk opens a new session. At most 20 such
// answers a second, so that replays cannot make the cash machine flood the kiosk.
void refuse_unknown_session(const velto::RequestTag &t, const sockaddr_in &from) {
    static velto::RateLimitedLog log;
    static long window = -1;
    static int sent = 0;
    log.note("ruva_process_shared_apm: refused a request", "unknown session");
    const long now = static_cast<long>(velto::Deadline::now_ms() / 1000);
    if (now != window) {
        window = now;
        sent = 0;
    }
    if (++sent > 20) return;
    serve_as(nullptr, t.session, "", t.counter);
    char tag[velto::kAnswerTagLen + 1];
    if (velto::apm_tag_answer(velto::kSessionUnknown, velto::word_len(velto::kSessionUnknown),
                              t.session, t.counter, 0, 0, "", tag, sizeof tag)) {
        char datagram[velto::kTaggedDatagramMax];
        std::snprintf(datagram, sizeof datagram, "%s%c%s", velto::kSessionUnknown, velto::kEndMark,
                      tag);
        sockaddr_in dest = from;
        velto::send_text(datagram, &dest);
    }
    g_serving = Serving{};
}

// The channel's checks on a request (text cut at its "$", tag the bytes after it, room
// the bytes the datagram held after the "$"). True when it may be served; then the
// answers are tagged for it and the amounts the kiosk has not acknowledged are answered
// again first.
bool request_authentic(const char *text, const char *tag, int room, const sockaddr_in &from) {
    if (!velto::apm_key_set()) {
        if (!velto::apm_has_tag(tag)) return true;
        velto::apm_auth_refuse(true,
                               "a request carries a tag but this cash machine has no key: set "
                               "VELTO_APM_KEY on both boards");
        return false;
    }
    if (!velto::apm_has_tag(tag)) {
        velto::apm_auth_refuse(true, "the kiosk sent no tag: set VELTO_APM_KEY on both boards");
        return false;
    }
    // The tag must end at the datagram's own NUL, not where the read stopped.
    if (static_cast<int>(std::strlen(tag)) >= room) {
        velto::apm_auth_refuse(true, "malformed tag");
        return false;
    }
    if (std::strcmp(text, velto::kSession) == 0) {
        open_session(tag, from);
        return false;
    }
    velto::RequestTag t{};
    velto::TagCheck c = velto::apm_check_request(text, std::strlen(text), tag, &t);
    if (c != velto::TagCheck::kOk) {
        velto::apm_auth_refuse(true, velto::apm_tag_fault(c));
        return false;
    }
    velto::Session *s = velto::apm_session_find(t.session);
    if (s == nullptr) {
        refuse_unknown_session(t, from);
        return false;
    }
    const char *why = "";
    if (!velto::apm_session_take(*s, t, from, &why)) {
        velto::apm_auth_refuse(true, why);
        return false;
    }
    serve_as(s, s->id, s->nonce, t.counter);
    // Amounts answered before and not acknowledged yet: again, with their numbers, so the
    // kiosk takes each once whatever was lost or reordered on the way.
    for (std::size_t i = 0; i < s->pending_count; ++i) {
        char amount[16];
        velto::amount_text(amount, sizeof amount, s->pending[i].value);
        answer_text(amount, s->pending[i].seq, from);
    }
    return true;
}

// Serves one request from an allowed sender.
void serve(Request &r, const velto::CashAcceptors &acceptors) {
    char *end = std::strchr(r.text, velto::kEndMark);
    if (end == nullptr) return;
    *end = '\0';
    g_serving = Serving{};
    // A status request without a tag, to a cash machine holding the key: the one
    // request it answers without checking, with a fixed word that carries no tag and no
    // money, so that the channel check can tell "another key" from "no key".
    if (velto::apm_key_set() && std::strcmp(r.text, velto::kStatus) == 0 &&
        !velto::apm_has_tag(end + 1)) {
        g_status_log.note(
            "ruva_process_shared_apm",
            "status asked without a tag: answered that this cash machine holds a key");
        char status_key[sizeof velto::kStatusKey + 1];  // the word and the end mark
        velto::cash_text(status_key, sizeof status_key, velto::kStatusKey);
        velto::send_text(status_key, &r.from);
        return;
    }
    if (!request_authentic(r.text, end + 1, r.len - static_cast<int>(end + 1 - r.text), r.from)) {
        return;
    }
    // Only the text before the "$" is logged, never the tag.
    velto::write_logf("ruva_process_shared_apm: udp=%s\n", r.text);
    const char number_mark[] = {velto::kNumberMark, '\0'};
    std::size_t word_len = std::strcspn(r.text, number_mark);
    for (const Command &c : kCommands) {
        if (std::strlen(c.word) == word_len && std::strncmp(c.word, r.text, word_len) == 0) {
            if (change_request(r.text)) {
                *end = velto::kEndMark;
                g_forwarding = r;
                g_forwarding_active = true;
                *end = '\0';
            }
            c.handler(r.text, r.from, acceptors);
            g_forwarding_active = false;
            g_serving = Serving{};
            return;
        }
    }
    velto::write_logf("ruva_process_shared_apm: not a command, ignored: %s\n", r.text);
    g_serving = Serving{};
}

void answer_text(const char *text, std::uint32_t seq, const sockaddr_in &to) {
    sockaddr_in dest = to;
    if (!velto::apm_key_set()) {
        velto::send_text(text, &dest);
        return;
    }
    // With the key every answer carries the tag of the request it answers, numbered in
    // the order it is sent.
    const char *dollar = std::strchr(text, velto::kEndMark);
    const std::size_t len =
        dollar != nullptr ? static_cast<std::size_t>(dollar - text) : std::strlen(text);
    char tag[velto::kAnswerTagLen + 1];
    if (g_serving.session == nullptr || g_serving.next_index > velto::kMaxAnswerIndex ||
        !velto::apm_tag_answer(text, len, g_serving.session_id, g_serving.counter,
                               g_serving.next_index, seq, g_serving.binding, tag, sizeof tag)) {
        velto::write_logf("ruva_process_shared_apm: answer not sent, no tag for it: %s\n", text);
        return;
    }
    ++g_serving.next_index;
    char datagram[velto::kTaggedDatagramMax];  // the longest answer (80) and its tag
    std::snprintf(datagram, sizeof datagram, "%.*s%c%s", static_cast<int>(len), text,
                  velto::kEndMark, tag);
    velto::send_text(datagram, &dest);
}

void answer_amount(int value, const sockaddr_in &to) {
    char text[16];
    velto::amount_text(text, sizeof text, value);
    // With the key an amount gets the session's next number and is kept until the kiosk
    // acknowledges it.
    std::uint32_t seq = 0;
    if (velto::apm_key_set() && g_serving.session != nullptr) {
        seq = velto::apm_session_add_amount(*g_serving.session, value);
    }
    answer_text(text, seq, to);
}

}  // namespace

namespace velto {

void apm_serve(const CashAcceptors &acceptors) {
    check_settings();
    if (!change_peer_ready()) {
        velto::write_logf("ruva_process_shared_apm: no change peer set (%s)\n", kChangeHostEnv);
    }
    velto::set_request_sink(defer_request);
    for (;;) {
        Request r{};
        if (!take_deferred(&r)) {
            int n = udp_recv(server_sockfd, r.text,
                             velto::apm_key_set() ? kTaggedRequestSize : kRequestSize, &r.from);
            if (n <= 0) {
                velto::pause_us(kLoopPauseUs);
                continue;
            }
            r.len = n;
            r.text[n] = '\0';
            if (address_set(send_to_apm) && velto::same_endpoint(r.from, send_to_apm)) {
                // The change peer answers only while a change request waits for it; its
                // datagram now is an answer that came too late (or, with the key, a
                // forged or replayed one, refused).
                velto::take_stray_answer(r.text, n, "ruva_process_shared_apm");
                continue;
            }
            if (!allowed_sender(r.from)) {
                refuse(r.from);
                continue;
            }
            if (std::strchr(r.text, velto::kEndMark) == nullptr) continue;
        }
        serve(r, acceptors);
        velto::pause_us(kLoopPauseUs);
    }
}

}  // namespace velto

int return_change_func(int amount, int *count50, int *count10, int *count5, int *count1,
                       int *extra) {
    velto::write_logf("ruva_return_change: changes=%d\n", amount);
    if (!change_peer_ready()) {
        zero_counts(count50, count10, count5, count1, extra);
        velto::write_logf("return_change_func: no change peer set (%s)\n", kChangeHostEnv);
        return -1;
    }
    // The forward's wait is the cash machine's own, shorter than the kiosk's wait for
    // the cash machine's answer.
    return velto::change_exchange(amount, count50, count10, count5, count1, extra,
                                  velto::kForwardWait);
}
