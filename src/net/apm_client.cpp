// The requesting side of the cash commands: the kiosk application's side (main role)
// asks the cash machine (APM role) to enable or disable its acceptors, to report money
// taken in and to pay change, and waits on its UDP socket for the answer. The cash
// machine uses the same exchange to forward change requests to its change peer.
//
// Only the peer's own address and port can answer. Whatever waits on the socket before
// a request goes out belongs to an earlier exchange: it is read first, its money kept
// for the next paid-dollar call and a late change answer reported, so that no late
// answer ever satisfies a later request. With the key, requests go in a session the
// cash machine issued, and amounts are taken by their sequence numbers, each once.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <mutex>

#include "base/clock.h"
#include "base/line_io.h"
#include "base/paths.h"
#include "base/log_internal.h"
#include "net/apm_auth.h"
#include "net/apm_client.h"
#include "net/cash_words.h"
#include "net/endpoint.h"
#include "net/messages.h"
#include "velto/net.h"

namespace velto {

bool parse_int_in(const char *text, std::size_t len, int lo, int hi, int *out) {
    if (text == nullptr || len == 0) return false;
    std::size_t i = 0;
    bool negative = false;
    if (text[0] == '-') {
        negative = true;
        i = 1;
    }
    // INT_MIN and INT_MAX have 10 digits; more can only be out of range.
    if (len - i == 0 || len - i > 10) return false;
    long long value = 0;
    for (; i < len; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    if (negative) value = -value;
    if (value < lo || value > hi) return false;
    *out = static_cast<int>(value);
    return true;
}

bool parse_int_in(const char *text, int lo, int hi, int *out) {
    return text != nullptr && parse_int_in(text, std::strlen(text), lo, hi, out);
}

bool same_endpoint(const sockaddr_in &a, const sockaddr_in &b) {
    return a.sin_family == AF_INET && a.sin_addr.s_addr == b.sin_addr.s_addr &&
           a.sin_port == b.sin_port;
}

void endpoint_text(const sockaddr_in &a, char *out, std::size_t size) {
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    std::snprintf(out, size, "%s:%u", host, static_cast<unsigned>(ntohs(a.sin_port)));
}

namespace {

std::mutex g_kept_mutex;
// Amounts kept for the next paid-dollar calls, oldest first. A payment's last-moment
// money is a note and a few coin answers; 32 slots leave ample room, and a full store
// adds to its last slot rather than drop anything.
std::array<int, 32> g_kept{};
std::size_t g_kept_count = 0;
// The record under the data root is kept only on the kiosk side (set by init_udp), and
// written when something in it changed, after the exchange and before the entry returns.
bool g_record_on = false;
bool g_record_dirty = false;

RequestSink g_sink = nullptr;
RateLimitedLog g_refused;

}  // namespace

void set_request_sink(RequestSink sink) {
    g_sink = sink;
}

void keep_money(int amount, const char *log_name) {
    {
        std::lock_guard<std::mutex> lock(g_kept_mutex);
        if (g_kept_count < g_kept.size()) {
            g_kept[g_kept_count++] = amount;
        } else {
            g_kept[g_kept.size() - 1] += amount;
        }
        g_record_dirty = true;
    }
    write_logf("[M]: %s: kept NT$%d for the next paid_dollar\n", log_name, amount);
}

bool take_kept_money(int *amount) {
    std::lock_guard<std::mutex> lock(g_kept_mutex);
    if (g_kept_count == 0) return false;
    *amount = g_kept[0];
    std::move(g_kept.begin() + 1, g_kept.begin() + static_cast<long>(g_kept_count), g_kept.begin());
    --g_kept_count;
    g_record_dirty = true;
    return true;
}

}  // namespace velto

namespace {

// The answers that may still follow the one that decided the last exchange. The cash
// machine answers an enable or a disable once per acceptor and decides the exchange with
// the first (the bill acceptor's), so the coin acceptor's answer follows; a paid-dollar
// request's answers end with "0$" after the amount that decided it. These are the
// exchange's own answers, not late ones: they are logged as trailing answers. An
// answer that belongs to no exchange still waiting for it (after a wait that ran out, or
// of an earlier exchange than the last) stays a late answer.
struct Trailing {
    const char *ok;         // the answer texts expected, each exactly
    const char *err;        // (null when only one)
    int left;               // how many may still come
    std::uint32_t counter;  // key set: the request they answer
};
// A paid-dollar call that hands out kept money returns before its own answers: its
// trailing "0$" comes while the previous exchange's may still be due. Four are ample.
std::array<Trailing, 4> g_trailing{};
std::size_t g_trailing_count = 0;
// Key set: the request counter of the answer polled last.
std::uint32_t g_polled_counter = 0;

// The exchange now ending was decided by its own answer, or ran out of time: whatever
// earlier exchanges left to come is over (the cash machine answers one request after
// the other, so their answers came first).
void forget_trailing() {
    g_trailing_count = 0;
}

// After an exchange: up to `count` more answers ok or err of the request `counter` are
// its own.
void expect_trailing(const char *ok, const char *err, int count, std::uint32_t counter) {
    if (g_trailing_count == g_trailing.size()) {
        std::move(g_trailing.begin() + 1, g_trailing.end(), g_trailing.begin());
        --g_trailing_count;
    }
    g_trailing[g_trailing_count++] = Trailing{ok, err, count, counter};
}

// An answer that the last exchanges still expected: logged as their trailing answer and
// taken off what they expect. False for any other answer.
bool take_trailing(const char *log_name, const char *text) {
    const bool keyed = velto::apm_key_set();
    for (std::size_t i = 0; i < g_trailing_count; ++i) {
        Trailing &t = g_trailing[i];
        if (t.left <= 0 || (keyed && t.counter != g_polled_counter)) continue;
        if (std::strcmp(text, t.ok) != 0 && (t.err == nullptr || std::strcmp(text, t.err) != 0))
            continue;
        --t.left;
        velto::write_logf("[M]: %s: trailing answer: %s\n", log_name, text);
        return true;
    }
    return false;
}

// A late "return_change_ok" means coins were paid for a request that was already given
// up: logged and reported to the PMS ("apm_late_answer: <text>"). The trailing answers of
// the last exchange are not late: logged as such.
void report_late_answer(const char *log_name, const char *text) {
    if (take_trailing(log_name, text)) return;
    velto::write_logf("[M]: %s: late answer: %s\n", log_name, text);
    if (!velto::starts_with_word(text, velto::kReturnChangeOk)) return;
    // The word, an answer's text (at most a tagged datagram of 200 bytes) and the newline.
    char message[velto::kTaggedDatagramMax + 32];
    std::snprintf(message, sizeof message, "apm_late_answer: %s\n", text);
    send_pms_message(message);
}

// With the key a datagram is read up to 200 bytes, without it up to 100 (one more keeps
// the text terminated).
constexpr int kAnswerMax = 100;
constexpr int kAnswerBuf = velto::kTaggedDatagramMax + 1;
// Answers without "$" (a message split over datagrams) are joined in 1024 characters.
constexpr std::size_t kJoinedSize = 1024;
constexpr std::size_t kKeptOnOverflow = 256;
// A command waits for ten empty polls 200 ms apart: a silent peer costs about 2 s. The
// monotonic cap keeps a flood of datagrams from stretching it.
constexpr int kMaxTries = 10;
constexpr long long kCommandCapMs = 2400;
constexpr int kTryPauseUs = 200000;
// Room for the longest request, "return_http_change:-2147483648:-2147483648$".
constexpr std::size_t kRequestSize = 64;
// What waits on the socket before an exchange is read in full, but a flood of
// datagrams arriving as fast as they are read must not hold the exchange: at most
// this many are read first.
constexpr int kMaxWaitingRead = 256;
// With the key: amounts that arrive ahead of one still missing wait for it, at most this
// far ahead (the cash machine keeps at most 32 unacknowledged).
constexpr std::uint32_t kMaxAhead = 32;

// The words that decide an exchange.
struct Outcome {
    const char *ok;
    const char *err;
    const char *unknown;  // the outcome is not known (change only), or null
};
constexpr Outcome kEnableWords = {velto::kEnablePaymentOk, velto::kEnablePaymentErr, nullptr};
constexpr Outcome kDisableWords = {velto::kDisablePaymentOk, velto::kDisablePaymentErr, nullptr};
constexpr Outcome kReturnChangeWords = {velto::kReturnChangeOk, velto::kReturnChangeErr,
                                        velto::kReturnChangeUnknown};

// Text joined from answers that came without their "$". Bounded: when the next piece
// would not fit, only the last 256 characters joined so far are kept. An answer is
// shorter than one 100-byte datagram, so the start of an answer split over datagrams
// is always among them.
class JoinedText {
  public:
    void append(const char *piece) {
        std::size_t n = std::strlen(piece);
        if (len_ + n >= kJoinedSize) {
            std::size_t keep = std::min(len_, kKeptOnOverflow);
            if (keep + n >= kJoinedSize) keep = 0;
            std::memmove(text_, text_ + len_ - keep, keep);
            len_ = keep;
            text_[len_] = '\0';
        }
        if (n >= kJoinedSize) return;
        std::memcpy(text_ + len_, piece, n + 1);
        len_ += n;
    }
    const char *c_str() const { return text_; }

  private:
    char text_[kJoinedSize] = "";
    std::size_t len_ = 0;
};

// Result of one poll of the socket.
enum class Poll {
    kNothing,      // nothing was waiting
    kNotPeer,      // not an answer: a stranger's datagram, or refused by the channel's checks
    kPiece,        // from the peer, without "$"
    kAnswer,       // from the peer, cut at its "$": an answer to the request now waiting
    kLate,         // from the peer, tagged for an earlier request (key set): cut at its "$"
    kMoney,        // key set: an amount taken in its order (now among the kept money)
    kSessionOk,    // key set: the cash machine opened the session asked for
    kSessionLost,  // key set: the cash machine does not know the session (not served)
};

// The kiosk side's session with its peer (key set). One exchange at a time: the host's
// thread in the main role, the service loop's in the APM role.
struct Channel {
    char session[velto::kIdHex + 1] = "";  // "" while none is open
    char nonce[velto::kIdHex + 1] = "";    // of the session's handshake
    std::uint32_t counter = 0;             // of the last request sent in the session
    std::uint32_t waiting = 0;             // of the request now waiting, 0 between exchanges
    std::uint32_t ack = 0;                 // sequence number of the last amount taken
    // Amounts that came ahead of one still missing: (seq, value).
    std::array<std::pair<std::uint32_t, int>, kMaxAhead> ahead{};
    std::size_t ahead_count = 0;
    // The session to name in the next handshake (this process's last one, or the one of
    // the previous process from the record) and the last amount taken in it.
    char prev_session[velto::kIdHex + 1] = "0000000000000000";
    std::uint32_t prev_ack = 0;
    // Change requests of the session whose outcome was left unknown (no decisive answer
    // within the wait), oldest first: a late "return_change_ok" is news only for one of
    // these, and only once. Any other copy of a change answer (of one already taken, or
    // already reported) names coins the host or the PMS was told of already.
    std::array<std::uint32_t, 32> unsettled{};
    std::size_t unsettled_count = 0;
};
Channel g_ch;
bool g_untagged_noted = false;

void refuse(const char *what) {
    velto::apm_auth_refuse(false, what);
}

// Takes amount (seq, value) in its order: the next one expected is kept at once with any
// that came ahead of it; a later one waits; a copy of one taken is dropped. True when
// money was taken.
bool take_in_order(std::uint32_t seq, int value, const char *log_name) {
    if (seq <= g_ch.ack) return false;
    if (seq - g_ch.ack > kMaxAhead) {
        refuse("amount numbered too far ahead");
        return false;
    }
    if (seq != g_ch.ack + 1) {
        for (std::size_t i = 0; i < g_ch.ahead_count; ++i) {
            if (g_ch.ahead[i].first == seq) return false;
        }
        if (g_ch.ahead_count < g_ch.ahead.size()) g_ch.ahead[g_ch.ahead_count++] = {seq, value};
        return false;
    }
    velto::keep_money(value, log_name);
    g_ch.ack = seq;
    for (bool more = true; more;) {
        more = false;
        for (std::size_t i = 0; i < g_ch.ahead_count; ++i) {
            if (g_ch.ahead[i].first == g_ch.ack + 1) {
                velto::keep_money(g_ch.ahead[i].second, log_name);
                g_ch.ack = g_ch.ahead[i].first;
                g_ch.ahead[i] = g_ch.ahead[--g_ch.ahead_count];
                more = true;
                break;
            }
        }
    }
    // Drop any that a copy left behind the new acknowledgement.
    std::size_t keep = 0;
    for (std::size_t i = 0; i < g_ch.ahead_count; ++i) {
        if (g_ch.ahead[i].first > g_ch.ack) g_ch.ahead[keep++] = g_ch.ahead[i];
    }
    g_ch.ahead_count = keep;
    std::lock_guard<std::mutex> lock(velto::g_kept_mutex);
    velto::g_record_dirty = true;
    return true;
}

// A change request of the session whose outcome is left unknown: its late answer, when it
// comes, is reported. The list is bounded; the oldest gives way (logged), its outcome
// having been reported as unknown already.
void remember_unknown(std::uint32_t counter, const char *log_name) {
    if (g_ch.unsettled_count == g_ch.unsettled.size()) {
        velto::write_logf(
            "[M]: %s: a late answer to change request %u will not be reported (more than %zu "
            "change outcomes unknown)\n",
            log_name, static_cast<unsigned>(g_ch.unsettled[0]), g_ch.unsettled.size());
        std::move(g_ch.unsettled.begin() + 1, g_ch.unsettled.end(), g_ch.unsettled.begin());
        --g_ch.unsettled_count;
    }
    g_ch.unsettled[g_ch.unsettled_count++] = counter;
}

// Takes the change request counter off the unknown outcomes: true when it was there (its
// late answer is news), false for a request whose answer was taken or reported already.
bool settle_unknown(std::uint32_t counter) {
    for (std::size_t i = 0; i < g_ch.unsettled_count; ++i) {
        if (g_ch.unsettled[i] != counter) continue;
        std::move(g_ch.unsettled.begin() + static_cast<long>(i) + 1,
                  g_ch.unsettled.begin() + static_cast<long>(g_ch.unsettled_count),
                  g_ch.unsettled.begin() + static_cast<long>(i));
        --g_ch.unsettled_count;
        return true;
    }
    return false;
}

// Checks a tagged answer from the peer (text cut at its "$", tag after it, tag_room the
// bytes the datagram held after the "$"). session_id receives the session of a
// session_ok answer.
Poll check_answer(char *text, const char *tag, int tag_room, const char *log_name,
                  char *session_id) {
    const std::size_t text_len = std::strlen(text);
    if (!velto::apm_has_tag(tag)) {
        refuse("the cash machine sent no tag: set VELTO_APM_KEY on both boards");
        return Poll::kNotPeer;
    }
    // The tag must end at the datagram's own NUL, not at the end of what was read.
    if (static_cast<int>(std::strlen(tag)) >= tag_room) {
        refuse("malformed tag");
        return Poll::kNotPeer;
    }
    velto::AnswerTag t{};
    if (std::strcmp(text, velto::kSessionUnknown) == 0) {
        velto::TagCheck c = velto::apm_check_answer(text, text_len, tag, "", &t);
        if (c != velto::TagCheck::kOk) {
            refuse(velto::apm_tag_fault(c));
            return Poll::kNotPeer;
        }
        // Only for the request now waiting in this session: anything else is an old one.
        if (g_ch.waiting == 0 || t.counter != g_ch.waiting ||
            std::strcmp(t.session, g_ch.session) != 0) {
            return Poll::kNotPeer;
        }
        return Poll::kSessionLost;
    }
    velto::TagCheck c = velto::apm_check_answer(text, text_len, tag, g_ch.nonce, &t);
    if (c != velto::TagCheck::kOk) {
        refuse(velto::apm_tag_fault(c));
        return Poll::kNotPeer;
    }
    if (g_ch.session[0] == '\0') {
        // Handshaking: only its answer, bound to its nonce, opens the session.
        if (std::strcmp(text, velto::kSessionOk) != 0 || t.counter != 0 || t.seq != 0) {
            refuse("answer outside a session");
            return Poll::kNotPeer;
        }
        std::memcpy(session_id, t.session, velto::kIdHex + 1);
        return Poll::kSessionOk;
    }
    if (std::strcmp(t.session, g_ch.session) != 0) {
        refuse("answer for another session");
        return Poll::kNotPeer;
    }
    if (t.counter > g_ch.counter || (t.counter == 0 && t.seq == 0)) {
        refuse("answer to a request never sent");
        return Poll::kNotPeer;
    }
    g_polled_counter = t.counter;
    if (t.seq != 0) {
        int v = 0;
        if (!velto::parse_int_in(text, 1, velto::kMaxPaidAnswer, &v)) {
            refuse("numbered answer that is no amount");
            return Poll::kNotPeer;
        }
        return take_in_order(t.seq, v, log_name) ? Poll::kMoney : Poll::kNotPeer;
    }
    if (t.counter != g_ch.waiting) {
        // A late change answer is news only for a request whose outcome was left unknown,
        // and only once: a copy of one taken or reported already (the LAN duplicated it,
        // or a stranger replays it, however old) would count its coins twice.
        if (velto::starts_with_word(text, velto::kReturnChangeOk) && !settle_unknown(t.counter)) {
            refuse("copy of a change answer already taken or reported");
            return Poll::kNotPeer;
        }
        return Poll::kLate;
    }
    return Poll::kAnswer;
}

// Receives one waiting datagram into text (terminated). Only the peer (send_to_apm: the
// cash machine, or the cash machine's change peer) can answer; anyone else's datagram
// goes to the request sink or is refused.
// Receives one datagram like udp_recv, and learns from the kernel how many datagrams it
// dropped on this socket because its queue was full (SO_RXQ_OVFL): answers the kiosk
// never got. They cannot be read back, but they are never dropped silently: the log and
// the PMS hear how many ("apm_answers_dropped: count=<n>").
int receive_counting_drops(char *text, int size, sockaddr_in *from) {
    static std::uint32_t dropped_seen = 0;
    iovec io{text, static_cast<std::size_t>(size)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
    msghdr m{};
    m.msg_name = from;
    m.msg_namelen = sizeof *from;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(server_sockfd, &m, 0);
    if (n < 0) return -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
        std::uint32_t total = 0;
        std::memcpy(&total, CMSG_DATA(c), sizeof total);
        if (total != dropped_seen) {
            const std::uint32_t lost = total - dropped_seen;
            dropped_seen = total;
            velto::write_logf("[M]: %u datagrams dropped by a full receive queue\n", lost);
            char message[64];
            std::snprintf(message, sizeof message, "apm_answers_dropped: count=%u\n", lost);
            send_pms_message(message);
        }
    }
    return static_cast<int>(n);
}

Poll poll_answer(char (&text)[kAnswerBuf], const char *log_name, char *session_id = nullptr) {
    sockaddr_in from{};
    const bool keyed = velto::apm_key_set();
    int n = receive_counting_drops(text, keyed ? velto::kTaggedDatagramMax : kAnswerMax, &from);
    if (n < 0) return Poll::kNothing;
    text[n] = '\0';
    if (!velto::same_endpoint(from, send_to_apm)) {
        if (velto::g_sink != nullptr) {
            velto::g_sink(text, n, from);
        } else {
            char who[32];
            velto::endpoint_text(from, who, sizeof who);
            velto::g_refused.note("[M]: refused a datagram from a stranger", who);
        }
        return Poll::kNotPeer;
    }
    char *dollar = std::strchr(text, velto::kEndMark);
    if (keyed) {
        if (dollar == nullptr) {
            refuse("the cash machine sent no tag: set VELTO_APM_KEY on both boards");
            return Poll::kNotPeer;
        }
        *dollar = '\0';
        char scratch[velto::kIdHex + 1];
        return check_answer(text, dollar + 1, n - static_cast<int>(dollar + 1 - text), log_name,
                            session_id != nullptr ? session_id : scratch);
    }
    if (dollar == nullptr) return Poll::kPiece;
    *dollar = '\0';
    if (velto::apm_has_tag(dollar + 1) && !g_untagged_noted) {
        g_untagged_noted = true;
        velto::write_logf(
            "[M]: an answer carries a tag but this kiosk has no key: set "
            "VELTO_APM_KEY on both boards\n");
    }
    return Poll::kAnswer;
}

// The amount a paid-dollar answer carries: 1 when text is a plausible amount (into
// *amount), 0 for "0", -1 for anything else.
int answer_amount(const char *text, int *amount) {
    int v = 0;
    if (!velto::parse_int_in(text, INT_MIN, INT_MAX, &v)) return -1;
    if (v == 0) return 0;
    if (v < 0 || v > velto::kMaxPaidAnswer) return -1;
    *amount = v;
    return 1;
}

// An answer tagged for an earlier request (key set): a late change answer is reported;
// it never decides the exchange now waiting. (Amounts are taken by their numbers.)
void handle_late(const char *log_name, const char *text) {
    report_late_answer(log_name, text);
}

}  // namespace

namespace velto {

void take_stray_answer(char *bytes, int len, const char *log_name) {
    char *dollar = std::strchr(bytes, kEndMark);
    if (!apm_key_set()) {
        if (dollar != nullptr) *dollar = '\0';
        report_late_answer(log_name, bytes);
        return;
    }
    if (dollar == nullptr) {
        refuse("the cash machine sent no tag: set VELTO_APM_KEY on both boards");
        return;
    }
    *dollar = '\0';
    char session[kIdHex + 1];
    if (check_answer(bytes, dollar + 1, len - static_cast<int>(dollar + 1 - bytes), log_name,
                     session) == Poll::kLate) {
        report_late_answer(log_name, bytes);
    }
}

}  // namespace velto

namespace {

// Reads what waits on the socket before a request goes out. None of it can answer the
// request: money in it is kept for the next paid-dollar call, a late change answer is
// reported, the rest (a "0$", an ok word) is logged and dropped.
void read_waiting(const char *log_name) {
    char text[kAnswerBuf];
    for (int i = 0; i < kMaxWaitingRead; ++i) {
        Poll got = poll_answer(text, log_name);
        if (got == Poll::kNothing) return;
        if (got == Poll::kLate) {
            handle_late(log_name, text);
            continue;
        }
        if (got == Poll::kPiece) {
            velto::write_logf("[M]: %s: late piece dropped: %s\n", log_name, text);
            continue;
        }
        if (got != Poll::kAnswer) continue;
        int amount = 0;
        if (answer_amount(text, &amount) == 1) {
            velto::keep_money(amount, log_name);
        } else {
            report_late_answer(log_name, text);
        }
    }
}

// Opens a session with the peer (key set): a handshake naming the previous session, then
// up to ten empty polls for the answer bound to its nonce. False when none came.
bool open_session(const char *log_name) {
    velto::apm_random_id(g_ch.nonce);
    char tag[velto::kHandshakeTagLen + 1];
    if (!velto::apm_tag_handshake(g_ch.nonce, g_ch.prev_session, g_ch.prev_ack, tag, sizeof tag)) {
        velto::write_logf("[M]: %s: cannot tag the handshake, not sent\n", log_name);
        return false;
    }
    char datagram[velto::kTaggedDatagramMax];
    std::snprintf(datagram, sizeof datagram, "%s%c%s", velto::kSession, velto::kEndMark, tag);
    velto::send_text(datagram, &send_to_apm);
    const velto::Deadline cap(kCommandCapMs);
    char text[kAnswerBuf];
    for (int tries = 0; tries < kMaxTries && !cap.passed();) {
        char session[velto::kIdHex + 1];
        Poll got = poll_answer(text, log_name, session);
        if (got == Poll::kSessionOk) {
            std::memcpy(g_ch.session, session, sizeof g_ch.session);
            g_ch.counter = 0;
            g_ch.ack = 0;
            g_ch.ahead_count = 0;
            // Counters start again: the old session's answers are refused as another
            // session's, so its unknown outcomes can no longer be settled here.
            g_ch.unsettled_count = 0;
            // A later handshake of this process names this session.
            std::memcpy(g_ch.prev_session, session, sizeof g_ch.prev_session);
            g_ch.prev_ack = 0;
            std::lock_guard<std::mutex> lock(velto::g_kept_mutex);
            velto::g_record_dirty = true;
            return true;
        }
        if (got == Poll::kNothing) {
            ++tries;
            velto::pause_us(kTryPauseUs);
        }
    }
    velto::write_logf("[M]: %s: the cash machine opened no session\n", log_name);
    return false;
}

// Sends the request (tagged in the session when the key is set, opening one first when
// none is open) and makes it the one whose answers are taken. False when it was not sent:
// logged.
bool send_tagged(const char *log_name, const char *request) {
    if (!velto::apm_key_set()) {
        velto::send_text(request, &send_to_apm);
        return true;
    }
    const char *dollar = std::strchr(request, velto::kEndMark);
    const std::size_t text_len =
        dollar != nullptr ? static_cast<std::size_t>(dollar - request) : std::strlen(request);
    if (text_len + 1 > velto::kMaxRequestText) {
        velto::write_logf("[M]: %s: request too long to carry its tag, not sent\n", log_name);
        return false;
    }
    if (g_ch.session[0] == '\0' && !open_session(log_name)) return false;
    const std::uint32_t counter = g_ch.counter + 1;
    char tag[velto::kRequestTagLen + 1];
    if (!velto::apm_tag_request(request, text_len, g_ch.session, counter, g_ch.ack, tag,
                                sizeof tag)) {
        velto::write_logf("[M]: %s: cannot tag the request, not sent\n", log_name);
        return false;
    }
    g_ch.counter = counter;
    g_ch.waiting = counter;
    g_ch.prev_ack = g_ch.ack;
    char datagram[velto::kTaggedDatagramMax];
    std::snprintf(datagram, sizeof datagram, "%.*s%c%s", static_cast<int>(text_len), request,
                  velto::kEndMark, tag);
    velto::send_text(datagram, &send_to_apm);
    return true;
}

// Formats the request, logs it with the caller's line and sends it to the peer, after
// reading what waited on the socket. False when it could not be sent.
bool send_request(const char *log_name, const char *request) {
    (void)velto::connect_cash_peer();
    read_waiting(log_name);
    velto::write_logf("[M]: %s: %s\n", log_name, request);
    return send_tagged(log_name, request);
}

// The cash machine said it does not know the session (key set): the request was not
// served. A new session is opened and the request sent once more in it. False when that
// was not possible, or was done once already in this exchange.
bool send_again(const char *log_name, const char *request, bool *resent) {
    if (*resent) return false;
    *resent = true;
    g_ch.session[0] = '\0';
    g_ch.waiting = 0;
    velto::write_logf("[M]: %s: the cash machine does not know the session: a new one\n", log_name);
    return send_tagged(log_name, request);
}

// Waits for the answer that carries ok, err or unknown. 0 on ok (matched then holds the
// text in which the ok word was found), -1 on err, kChangeUnknown on unknown, and
// `silent` after the wait's empty or undecided polls. Money that comes meanwhile is kept
// for the next paid-dollar call.
int await_outcome(const Outcome &words, bool log_answers, const char *log_name, const char *request,
                  const velto::ChangeWait &wait, int silent, char (&matched)[kJoinedSize]) {
    JoinedText joined;
    char text[kAnswerBuf];
    bool resent = false;
    const velto::Deadline cap(wait.cap_ms);
    int tries = 0;
    while (tries < wait.empty_polls && !cap.passed()) {
        Poll got = poll_answer(text, log_name);
        if (got == Poll::kNothing) {
            ++tries;
            velto::pause_us(kTryPauseUs);
            continue;
        }
        if (got == Poll::kNotPeer || got == Poll::kMoney || got == Poll::kSessionOk) continue;
        if (got == Poll::kSessionLost) {
            if (!send_again(log_name, request, &resent)) return -1;
            tries = 0;
            continue;
        }
        if (got == Poll::kPiece) {
            joined.append(text);
            continue;
        }
        if (got == Poll::kLate) {
            handle_late(log_name, text);
            continue;
        }
        if (log_answers) velto::write_logf("[M]: %s: recv=%s\n", log_name, text);
        if (std::strstr(text, words.ok) != nullptr) {
            std::snprintf(matched, sizeof matched, "%s", text);
            return 0;
        }
        // "return_change_unknown" is tested before "return_change_err"; neither contains
        // the other.
        if (words.unknown != nullptr && std::strstr(text, words.unknown) != nullptr) {
            return velto::kChangeUnknown;
        }
        if (std::strstr(text, words.err) != nullptr) return -1;
        int amount = 0;
        if (answer_amount(text, &amount) == 1) {
            // A coin or note answered to an earlier paid-dollar request, or inserted at
            // the last moment before a disable: the customer's money.
            velto::keep_money(amount, log_name);
        } else {
            joined.append(text);
            if (std::strstr(joined.c_str(), words.ok) != nullptr) {
                std::snprintf(matched, sizeof matched, "%s", joined.c_str());
                return 0;
            }
            if (words.unknown != nullptr && std::strstr(joined.c_str(), words.unknown) != nullptr) {
                return velto::kChangeUnknown;
            }
            if (std::strstr(joined.c_str(), words.err) != nullptr) return -1;
        }
        ++tries;
        velto::pause_us(kTryPauseUs);
    }
    return silent;
}

// The decimal number at the start of text, as atoi reads it (0 when there is none),
// held to the int range so an overlong number cannot wrap into a small amount.
int leading_number(const char *text) {
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

void set_output(int *out, int value) {
    if (out != nullptr) *out = value;
}

// Reads "return_change_ok:a:b:c:d:e" into the outputs. A number is taken only when a
// ":" follows it; the fifth comes with the fourth. A short answer fills only its
// leading fields.
void parse_change_counts(const char *text, int *const (&counts)[4], int *extra) {
    const char *p = std::strchr(text, ':');
    if (p == nullptr) return;
    ++p;
    for (int i = 0; i < 4; ++i) {
        const char *colon = std::strchr(p, ':');
        if (colon == nullptr) return;
        set_output(counts[i], leading_number(p));
        if (i == 3) set_output(extra, leading_number(colon + 1));
        p = colon + 1;
    }
}

// ---------------------------------------------------------------------------
// The record of kept money under the data root (kiosk side)
// ---------------------------------------------------------------------------

constexpr char kRecordDir[] = "cash";
constexpr char kRecord[] = "cash/kept-money";

// Writes the record through a temporary file, its fsync, a rename and an fsync of the
// folder. Done after an exchange, never inside its wait. A full disk is logged (at most
// a line a second); the money path goes on.
void save_record() {
    static velto::RateLimitedLog failed;
    std::array<int, 32> kept{};
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(velto::g_kept_mutex);
        if (!velto::g_record_on || !velto::g_record_dirty) return;
        velto::g_record_dirty = false;
        kept = velto::g_kept;
        count = velto::g_kept_count;
    }
    char dir[300];
    char path[300];
    char tmp[320];
    if (!velto::data_path(dir, sizeof dir, kRecordDir) ||
        !velto::data_path(path, sizeof path, kRecord)) {
        return;
    }
    (void)mkdir(dir, 0700);
    std::snprintf(tmp, sizeof tmp, "%s.tmp", path);
    bool ok = false;
    if (FILE *f = std::fopen(tmp, "we")) {
        ok = std::fprintf(f, "session %s %08x\n",
                          g_ch.session[0] != '\0' ? g_ch.session : g_ch.prev_session,
                          g_ch.session[0] != '\0' ? g_ch.ack : g_ch.prev_ack) > 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (std::fprintf(f, "amount %d\n", kept[i]) < 0) ok = false;
        }
        if (std::fflush(f) != 0 || fsync(fileno(f)) != 0) ok = false;
        if (std::fclose(f) != 0) ok = false;
    }
    if (ok && std::rename(tmp, path) == 0) {
        velto::sync_folder(dir);
        return;
    }
    (void)std::remove(tmp);
    {
        std::lock_guard<std::mutex> lock(velto::g_kept_mutex);
        velto::g_record_dirty = true;  // tried again after the next exchange
    }
    failed.note("[M]: kept money", "cannot be recorded under the data root (disk full?)");
}

}  // namespace

namespace velto {

void kept_money_restore() {
    {
        std::lock_guard<std::mutex> lock(g_kept_mutex);
        g_record_on = true;
    }
    char path[300];
    if (!data_path(path, sizeof path, kRecord)) return;
    FILE *f = std::fopen(path, "re");
    if (f == nullptr) return;
    char line[64];
    int reported = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        char id[kIdHex + 1];
        unsigned ack = 0;
        int amount = 0;
        char extra = 0;
        if (std::sscanf(line, "session %16[0-9a-f] %8x%c", id, &ack, &extra) == 3 &&
            extra == '\n' && std::strlen(id) == kIdHex) {
            std::memcpy(g_ch.prev_session, id, sizeof g_ch.prev_session);
            g_ch.prev_ack = ack;
            continue;
        }
        char digits[16];
        if (std::sscanf(line, "amount %11[0-9]%c", digits, &extra) == 2 && extra == '\n' &&
            parse_int_in(digits, 1, INT_MAX, &amount)) {
            // Read by the previous process and never handed to its host: whose payment it
            // was cannot be known now, so the operator hears of it.
            write_logf("[M]: kept NT$%d from before the kiosk application restarted\n", amount);
            char message[64];
            std::snprintf(message, sizeof message, "apm_late_money: amount=%d\n", amount);
            send_pms_message(message);
            ++reported;
            continue;
        }
        write_logf("[M]: %s: skipped a malformed line\n", path);
    }
    (void)std::fclose(f);
    if (reported > 0) {
        std::lock_guard<std::mutex> lock(g_kept_mutex);
        g_record_dirty = true;
    }
    save_record();
}

int change_exchange(int amount, int *count50, int *count10, int *count5, int *count1, int *extra,
                    const ChangeWait &wait) {
    char request[kRequestSize];
    cash_text(request, sizeof request, kReturnChange, {amount});
    const bool sent = send_request("send_apm_return_change", request);
    int *const counts[4] = {count50, count10, count5, count1};
    for (int *out : counts) set_output(out, 0);
    set_output(extra, 0);
    if (!sent) {
        save_record();
        return -1;
    }
    char matched[kJoinedSize];
    // No decisive answer within the wait: the peer may still be paying, so the outcome is
    // not known (never "nothing paid"); with the key, its answer is still awaited as a
    // late one. (An answer "return_change_unknown" is the peer's last word on the request.)
    constexpr int kNoDecision = -100;
    int r = await_outcome(kReturnChangeWords, true, "send_apm_return_change", request, wait,
                          kNoDecision, matched);
    forget_trailing();  // a change request has one answer: nothing of it trails
    if (r == kNoDecision) {
        if (apm_key_set() && g_ch.waiting != 0)
            remember_unknown(g_ch.waiting, "send_apm_return_change");
        r = kChangeUnknown;
    }
    g_ch.waiting = 0;
    save_record();
    if (r != 0) return r;
    parse_change_counts(matched, counts, extra);
    return 0;
}

}  // namespace velto

namespace {

int simple_exchange(const char *command, const char *log_name, const Outcome &words) {
    char request[kRequestSize];
    velto::cash_text(request, sizeof request, command);
    int r = -1;
    if (send_request(log_name, request)) {
        char matched[kJoinedSize];
        constexpr int kNoDecision = -100;
        r = await_outcome(words, false, log_name, request,
                          velto::ChangeWait{kMaxTries, kCommandCapMs}, kNoDecision, matched);
        forget_trailing();
        // Decided by the first acceptor's answer: the second one's follows.
        if (r != kNoDecision) expect_trailing(words.ok, words.err, 1, g_ch.waiting);
    }
    g_ch.waiting = 0;
    save_record();
    return r == 0 ? 0 : -1;
}

// The oldest kept amount, logged as handed out; 0 when none is kept.
int take_kept_handed_out() {
    int amount = 0;
    if (!velto::take_kept_money(&amount)) return 0;
    velto::write_logf("[M]: send_apm_paid_dollar: kept NT$%d handed out\n", amount);
    return amount;
}

int paid_dollar() {
    char request[kRequestSize];
    velto::cash_text(request, sizeof request, velto::kPaidDollar);
    const bool sent = send_request("send_apm_paid_dollar", request);
    // Money kept from an earlier exchange is handed out first; the answers to this
    // request are read (and kept) by the next call.
    int amount = take_kept_handed_out();
    if (amount > 0) {
        // This request's own answers come later: its closing "0$" among them.
        if (sent) expect_trailing(velto::kPaidNothing, nullptr, 1, g_ch.waiting);
        return amount;
    }
    if (!sent) return 0;
    char text[kAnswerBuf];
    bool resent = false;
    const velto::Deadline cap(kCommandCapMs);
    int tries = 0;
    while (tries < kMaxTries && !cap.passed()) {
        Poll got = poll_answer(text, "send_apm_paid_dollar");
        if (got == Poll::kPiece || got == Poll::kNotPeer || got == Poll::kSessionOk) continue;
        // Key set: an amount taken in its order, now the oldest kept (or behind older
        // kept money, handed out first).
        if (got == Poll::kMoney) {
            forget_trailing();
            expect_trailing(velto::kPaidNothing, nullptr, 1, g_ch.waiting);
            return take_kept_handed_out();
        }
        if (got == Poll::kSessionLost) {
            if (!send_again("send_apm_paid_dollar", request, &resent)) break;
            tries = 0;
            continue;
        }
        if (got == Poll::kLate) {
            handle_late("send_apm_paid_dollar", text);
            continue;
        }
        if (got == Poll::kAnswer) {
            // A note (100), a single coin, or the total of several coins taken in one
            // poll of the coin acceptor: all of it is money the customer inserted.
            int kind = answer_amount(text, &amount);
            if (kind == 1) {
                // More amounts of this request are money; its closing "0$" follows.
                forget_trailing();
                expect_trailing(velto::kPaidNothing, nullptr, 1, g_ch.waiting);
                return amount;
            }
            if (kind == 0) {
                // Without the key a "0$" does not say which request it closes: while an
                // earlier request's closing "0$" is still due (one that handed out kept
                // money and returned before its answers), this is that one, and this
                // request's own follows. Either way the call returns 0, as a left-over
                // "0$" always made it.
                if (take_trailing("send_apm_paid_dollar", text)) {
                    expect_trailing(velto::kPaidNothing, nullptr, 1, g_ch.waiting);
                } else {
                    forget_trailing();
                }
                return take_kept_handed_out();
            }
            // The second acceptor's answer to the enable before, for example.
            if (!take_trailing("send_apm_paid_dollar", text))
                velto::write_logf("[M]: send_apm_paid_dollar: not an amount: %s\n", text);
        }
        ++tries;
        velto::pause_us(kTryPauseUs);
    }
    // No answer within the wait: any that comes later is late.
    forget_trailing();
    // Money of an earlier request's late answer that came during this exchange belongs
    // to the payment now polling: handed out now rather than left for the next payment
    // to report as late money.
    return take_kept_handed_out();
}

}  // namespace

int send_apm_enable_payment() {
    // Money still kept from before belongs to no customer of this payment: it came
    // after the previous one ended. It is reported, never credited to this one.
    read_waiting("send_apm_enable_payment");
    int late = 0;
    while (velto::take_kept_money(&late)) {
        velto::write_logf("[M]: send_apm_enable_payment: NT$%d arrived after its payment ended\n",
                          late);
        char message[64];
        std::snprintf(message, sizeof message, "apm_late_money: amount=%d\n", late);
        send_pms_message(message);
    }
    return simple_exchange(velto::kEnablePayment, "send_apm_enable_payment", kEnableWords);
}

int send_apm_disable_payment() {
    return simple_exchange(velto::kDisablePayment, "send_apm_disable_payment", kDisableWords);
}

int send_apm_paid_dollar() {
    int amount = paid_dollar();
    g_ch.waiting = 0;
    // Recorded before the amount reaches the host: what was kept or taken survives the
    // kiosk application from here on.
    save_record();
    return amount;
}

int send_apm_return_change(int amount, int *count50, int *count10, int *count5, int *count1,
                           int *extra) {
    return velto::change_exchange(amount, count50, count10, count5, count1, extra,
                                  velto::kKioskChangeWait);
}

int send_apm_return_change_http(int specialid, int amount, int *count50, int *count10, int *count5,
                                int *count1, int *extra) {
    char request[kRequestSize];
    velto::cash_text(request, sizeof request, velto::kReturnHttpChange, {specialid, amount});
    velto::write_logf("[M]: send_apm_return_change_http: %s\n", request);
    (void)send_tagged("send_apm_return_change_http", request);
    g_ch.waiting = 0;
    save_record();
    for (int *out : {count50, count10, count5, count1, extra}) set_output(out, 0);
    return 0;
}
