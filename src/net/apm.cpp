// The requesting side of the cash commands: the kiosk application's side (main role)
// asks the cash machine (APM role) to enable or disable its acceptors, to report money
// taken in and to pay change, and waits on its UDP socket for the answer. The cash
// machine uses the same exchange to forward change requests to its change peer.
//
// Only the peer's own address and port can answer. Whatever waits on the socket before
// a request goes out belongs to an earlier exchange: it is read first, its money kept
// for the next paid-dollar call and a late change answer reported, so that no late
// answer ever satisfies a later request.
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
#include <mutex>

#include "base/line_io.h"
#include "base/log_internal.h"
#include "net/apm_auth.h"
#include "net/apm_internal.h"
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

void RateLimitedLog::note(const char *prefix, const char *what) {
    std::time_t now = std::time(nullptr);
    if (last_ != 0 && now == last_) {
        ++suppressed_;
        return;
    }
    write_logf("%s: %s (%lu more since the last line)\n", prefix, what, suppressed_);
    last_ = now;
    suppressed_ = 0;
}

namespace {

std::mutex g_kept_mutex;
// Amounts kept for the next paid-dollar calls, oldest first. A payment's last-moment
// money is a note and a few coin answers; 32 slots leave ample room, and a full store
// adds to its last slot rather than drop anything.
std::array<int, 32> g_kept{};
std::size_t g_kept_count = 0;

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
    }
    write_logf("[M]: %s: kept NT$%d for the next paid_dollar\n", log_name, amount);
}

bool take_kept_money(int *amount) {
    std::lock_guard<std::mutex> lock(g_kept_mutex);
    if (g_kept_count == 0) return false;
    *amount = g_kept[0];
    std::move(g_kept.begin() + 1, g_kept.begin() + static_cast<long>(g_kept_count), g_kept.begin());
    --g_kept_count;
    return true;
}

void report_late_answer(const char *log_name, const char *text) {
    write_logf("[M]: %s: late answer: %s\n", log_name, text);
    if (std::strncmp(text, "return_change_ok", 16) != 0) return;
    char message[160];  // the word, an answer of at most 100 bytes and the newline
    std::snprintf(message, sizeof message, "apm_late_answer: %s\n", text);
    send_pms_message(message);
}

}  // namespace velto

namespace {

// A receiver takes at most 100 bytes of a datagram; one more keeps the text terminated.
constexpr int kAnswerMax = 100;
// With the key set an answer carries its 63-character tag: the longest change answer
// (five numbers) and its tag need more than 100 bytes, so the kiosk side reads more.
constexpr int kTaggedAnswerMax = 160;
constexpr int kAnswerBuf = kTaggedAnswerMax + 1;
// Answers without "$" (a message split over datagrams) are joined in 1024 characters.
constexpr std::size_t kJoinedSize = 1024;
constexpr std::size_t kKeptOnOverflow = 256;
// Ten empty polls 200 ms apart: a silent peer costs about 2 s.
constexpr int kMaxTries = 10;
constexpr int kTryPauseUs = 200000;
// Room for the longest request, "return_http_change:-2147483648:-2147483648$".
constexpr std::size_t kRequestSize = 64;
// What waits on the socket before an exchange is read in full, but a flood of
// datagrams arriving as fast as they are read must not hold the exchange: at most
// this many are read first.
constexpr int kMaxWaitingRead = 256;

// The words that decide an exchange.
struct Outcome {
    const char *ok;
    const char *err;
};
constexpr Outcome kEnableWords = {"enable_payment_ok", "enable_payment_err"};
constexpr Outcome kDisableWords = {"disable_payment_ok", "disable_payment_err"};
constexpr Outcome kReturnChangeWords = {"return_change_ok", "return_change_err"};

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
    kNothing,  // nothing was waiting
    kNotPeer,  // a datagram from someone other than the peer: not an answer
    kPiece,    // from the peer, without "$"
    kAnswer,   // from the peer, cut at its "$"
    kLate,     // from the peer, tagged for an earlier request (key set): cut at its "$"
};

// With the key set: the counter of the request now waiting for its answers, the next
// answer index it takes, and the answers of recent requests already taken, so that a
// replayed answer is refused and a late one is seen as late exactly once.
std::mutex g_exchange_mutex;
std::uint32_t g_waiting_counter = 0;
unsigned g_next_index = 0;
struct SeenAnswers {
    std::uint32_t counter;
    std::uint32_t indexes;  // bit i: answer i taken
};
constexpr std::size_t kSeenRequests = 16;
std::array<SeenAnswers, kSeenRequests> g_seen{};
bool g_untagged_noted = false;

// Marks answer (counter, index) as taken. False when it already was, or when its
// request is too old to be remembered.
bool mark_seen(std::uint32_t counter, unsigned index) {
    SeenAnswers &s = g_seen[counter % kSeenRequests];
    if (s.counter != counter) {
        if (s.counter > counter) return false;
        s.counter = counter;
        s.indexes = 0;
    }
    const std::uint32_t bit = 1u << index;
    if ((s.indexes & bit) != 0) return false;
    s.indexes |= bit;
    return true;
}

// Checks the tag of an answer from the peer (text cut at its "$", tag after it).
Poll check_answer(char *text, const char *tag, int tag_room) {
    const std::size_t text_len = std::strlen(text);
    if (!velto::apm_has_tag(tag)) {
        velto::apm_auth_refuse(false,
                               "the cash machine sent no tag: set VELTO_APM_KEY on both boards");
        return Poll::kNotPeer;
    }
    // The tag must end at the datagram's own NUL, not at the end of what was read.
    if (static_cast<int>(std::strlen(tag)) >= tag_room) {
        velto::apm_auth_refuse(false, "malformed tag");
        return Poll::kNotPeer;
    }
    velto::AnswerTag t{};
    velto::TagCheck c = velto::apm_check_answer(text, text_len, tag, &t);
    if (c != velto::TagCheck::kOk) {
        velto::apm_auth_refuse(false, velto::apm_tag_fault(c));
        return Poll::kNotPeer;
    }
    std::lock_guard<std::mutex> lock(g_exchange_mutex);
    if (t.counter == 0 || t.counter > g_waiting_counter) {
        velto::apm_auth_refuse(false, "answer to a request never sent");
        return Poll::kNotPeer;
    }
    if (t.counter == g_waiting_counter && t.index < g_next_index) {
        velto::apm_auth_refuse(false, "replayed answer");
        return Poll::kNotPeer;
    }
    if (!mark_seen(t.counter, t.index)) {
        velto::apm_auth_refuse(false, "replayed answer");
        return Poll::kNotPeer;
    }
    if (t.counter != g_waiting_counter) return Poll::kLate;
    g_next_index = t.index + 1;
    return Poll::kAnswer;
}

// Receives one waiting datagram into text (terminated, at most 100 bytes of it). Only
// the peer (send_to_apm: the cash machine, or the cash machine's change peer) can
// answer; anyone else's datagram goes to the request sink or is refused.
Poll poll_answer(char (&text)[kAnswerBuf]) {
    sockaddr_in from{};
    const bool keyed = velto::apm_key_set();
    int n = udp_recv(server_sockfd, text, keyed ? kTaggedAnswerMax : kAnswerMax, &from);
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
    char *dollar = std::strchr(text, '$');
    if (keyed) {
        if (dollar == nullptr) {
            velto::apm_auth_refuse(
                false, "the cash machine sent no tag: set VELTO_APM_KEY on both boards");
            return Poll::kNotPeer;
        }
        *dollar = '\0';
        return check_answer(text, dollar + 1, n - static_cast<int>(dollar + 1 - text));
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

// An answer tagged for an earlier request: its money is kept for the next paid-dollar
// call, a late change answer reported; it never decides the exchange now waiting.
void handle_late(const char *log_name, const char *text) {
    int v = 0;
    if (velto::parse_int_in(text, 1, velto::kMaxPaidAnswer, &v)) {
        velto::keep_money(v, log_name);
    } else {
        velto::report_late_answer(log_name, text);
    }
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

}  // namespace

namespace velto {

void take_stray_answer(char *bytes, int len, const char *log_name) {
    char *dollar = std::strchr(bytes, '$');
    if (!apm_key_set()) {
        if (dollar != nullptr) *dollar = '\0';
        report_late_answer(log_name, bytes);
        return;
    }
    if (dollar == nullptr) {
        apm_auth_refuse(false, "the cash machine sent no tag: set VELTO_APM_KEY on both boards");
        return;
    }
    *dollar = '\0';
    if (check_answer(bytes, dollar + 1, len - static_cast<int>(dollar + 1 - bytes)) ==
        Poll::kNotPeer)
        return;
    report_late_answer(log_name, bytes);
}

}  // namespace velto

namespace {

// Reads what waits on the socket before a request goes out. None of it can answer the
// request: money in it is kept for the next paid-dollar call, a late change answer is
// reported, the rest (a "0$", an ok word) is logged and dropped.
void read_waiting(const char *log_name) {
    char text[kAnswerBuf];
    for (int i = 0; i < kMaxWaitingRead; ++i) {
        Poll got = poll_answer(text);
        if (got == Poll::kNothing) return;
        if (got == Poll::kNotPeer) continue;
        if (got == Poll::kLate) {
            handle_late(log_name, text);
            continue;
        }
        if (got == Poll::kPiece) {
            velto::write_logf("[M]: %s: late piece dropped: %s\n", log_name, text);
            continue;
        }
        int amount = 0;
        if (answer_amount(text, &amount) == 1) {
            velto::keep_money(amount, log_name);
        } else {
            velto::report_late_answer(log_name, text);
        }
    }
}

// Sends the request (with its tag when the key is set) and, with the key, makes it the
// one whose answers are taken. False when a tagged request would not fit in the 100
// bytes the cash machine reads: logged, nothing sent.
bool send_tagged(const char *log_name, const char *request) {
    if (!velto::apm_key_set()) {
        velto::send_text(request, &send_to_apm);
        return true;
    }
    const char *dollar = std::strchr(request, '$');
    const std::size_t text_len =
        dollar != nullptr ? static_cast<std::size_t>(dollar - request) : std::strlen(request);
    if (text_len + 1 > velto::kMaxTaggedRequestText) {
        velto::write_logf("[M]: %s: request too long to carry its tag, not sent\n", log_name);
        return false;
    }
    const std::uint32_t counter = velto::apm_next_request_counter();
    char tag[velto::kRequestTagLen + 1];
    if (!velto::apm_tag_request(request, text_len, counter, tag, sizeof tag)) {
        velto::write_logf("[M]: %s: cannot tag the request, not sent\n", log_name);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_exchange_mutex);
        g_waiting_counter = counter;
        g_next_index = 0;
    }
    char datagram[128];
    std::snprintf(datagram, sizeof datagram, "%.*s$%s", static_cast<int>(text_len), request, tag);
    velto::send_text(datagram, &send_to_apm);
    return true;
}

// Formats the request, logs it with the caller's line and sends it to the peer, after
// reading what waited on the socket. False when it could not be sent.
bool send_request(const char *log_name, const char *request) {
    read_waiting(log_name);
    velto::write_logf("[M]: %s: %s\n", log_name, request);
    return send_tagged(log_name, request);
}

// Waits for the answer that carries ok or err. 0 on ok (matched then holds the text in
// which the ok word was found), -1 on err or after 10 empty or undecided polls. Money
// that comes meanwhile is kept for the next paid-dollar call.
int await_outcome(const Outcome &words, bool log_answers, const char *log_name,
                  char (&matched)[kJoinedSize]) {
    JoinedText joined;
    char text[kAnswerBuf];
    int tries = 0;
    while (tries < kMaxTries) {
        Poll got = poll_answer(text);
        if (got == Poll::kNothing || got == Poll::kNotPeer) {
            ++tries;
            velto::pause_us(kTryPauseUs);
            continue;
        }
        if (got == Poll::kPiece) {
            joined.append(text);
            continue;
        }
        if (got == Poll::kLate) {
            handle_late(log_name, text);
            ++tries;
            velto::pause_us(kTryPauseUs);
            continue;
        }
        if (log_answers) velto::write_logf("[M]: %s: recv=%s\n", log_name, text);
        if (std::strstr(text, words.ok) != nullptr) {
            std::snprintf(matched, sizeof matched, "%s", text);
            return 0;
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
            if (std::strstr(joined.c_str(), words.err) != nullptr) return -1;
        }
        ++tries;
        velto::pause_us(kTryPauseUs);
    }
    return -1;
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

int simple_exchange(const char *request, const char *log_name, const Outcome &words) {
    if (!send_request(log_name, request)) return -1;
    char matched[kJoinedSize];
    return await_outcome(words, false, log_name, matched);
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
    return simple_exchange("enable_payment$", "send_apm_enable_payment", kEnableWords);
}

int send_apm_disable_payment() {
    return simple_exchange("disable_payment$", "send_apm_disable_payment", kDisableWords);
}

namespace {

// The oldest kept amount, logged as handed out; 0 when none is kept.
int take_kept_handed_out() {
    int amount = 0;
    if (!velto::take_kept_money(&amount)) return 0;
    velto::write_logf("[M]: send_apm_paid_dollar: kept NT$%d handed out\n", amount);
    return amount;
}

}  // namespace

int send_apm_paid_dollar() {
    const bool sent = send_request("send_apm_paid_dollar", "paid_dollar$");
    // Money kept from an earlier exchange is handed out first; the answers to this
    // request are read (and kept) by the next call.
    int amount = take_kept_handed_out();
    if (amount > 0) return amount;
    if (!sent) return 0;
    char text[kAnswerBuf];
    int tries = 0;
    while (tries < kMaxTries) {
        Poll got = poll_answer(text);
        if (got == Poll::kPiece) continue;  // a number never comes in pieces
        if (got == Poll::kLate) handle_late("send_apm_paid_dollar", text);
        if (got == Poll::kAnswer) {
            // A note (100), a single coin, or the total of several coins taken in one
            // poll of the coin acceptor: all of it is money the customer inserted.
            int kind = answer_amount(text, &amount);
            if (kind == 1) return amount;
            if (kind == 0) break;
            velto::write_logf("[M]: send_apm_paid_dollar: not an amount: %s\n", text);
        }
        ++tries;
        velto::pause_us(kTryPauseUs);
    }
    // Money of an earlier request's late answer that came during this exchange (key set)
    // belongs to the payment now polling: handed out now rather than left for the next
    // payment to report as late money.
    return take_kept_handed_out();
}

int send_apm_return_change(int amount, int *count50, int *count10, int *count5, int *count1,
                           int *extra) {
    char request[kRequestSize];
    std::snprintf(request, sizeof request, "return_change:%d$", amount);
    const bool sent = send_request("send_apm_return_change", request);
    int *const counts[4] = {count50, count10, count5, count1};
    for (int *out : counts) set_output(out, 0);
    set_output(extra, 0);
    if (!sent) return -1;
    char matched[kJoinedSize];
    if (await_outcome(kReturnChangeWords, true, "send_apm_return_change", matched) != 0) return -1;
    parse_change_counts(matched, counts, extra);
    return 0;
}

int send_apm_return_change_http(int specialid, int amount, int *count50, int *count10, int *count5,
                                int *count1, int *extra) {
    char request[kRequestSize];
    std::snprintf(request, sizeof request, "return_http_change:%d:%d$", specialid, amount);
    velto::write_logf("[M]: send_apm_return_change_http: %s\n", request);
    (void)send_tagged("send_apm_return_change_http", request);
    for (int *out : {count50, count10, count5, count1, extra}) set_output(out, 0);
    return 0;
}
