// The requesting side of the cash commands: the kiosk application's side (main role)
// asks the cash machine (APM role) to enable or disable its acceptors, to report money
// taken in and to pay change, and waits on its UDP socket for the answer.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log_internal.h"
#include "net/messages.h"
#include "velto/net.h"

namespace {

// A receiver takes at most 100 bytes of a datagram; one more keeps the text terminated.
constexpr int kAnswerMax = 100;
// Answers without "$" (a message split over datagrams) are joined in 1024 characters.
constexpr std::size_t kJoinedSize = 1024;
constexpr std::size_t kKeptOnOverflow = 256;
// Ten empty polls 200 ms apart: a silent peer costs about 2 s.
constexpr int kMaxTries = 10;
constexpr useconds_t kTryPauseUs = 200000;
// Room for the longest request, "return_http_change:-2147483648:-2147483648$".
constexpr std::size_t kRequestSize = 64;

// The words that decide an exchange; an answer is matched to its request by them only.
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
    void clear() {
        len_ = 0;
        text_[0] = '\0';
    }
    const char *c_str() const { return text_; }

  private:
    char text_[kJoinedSize] = "";
    std::size_t len_ = 0;
};

// Result of one poll of the socket.
enum class Poll { kNothing, kPiece, kAnswer };

// Receives one waiting datagram into text (terminated, at most 100 bytes of it).
// kAnswer when it held a "$" (the text is cut there), kPiece when not, kNothing when
// nothing was waiting.
Poll poll_answer(char (&text)[kAnswerMax + 1]) {
    sockaddr_in from{};
    int n = udp_recv(server_sockfd, text, kAnswerMax, &from);
    if (n < 0) return Poll::kNothing;
    text[n] = '\0';
    char *dollar = std::strchr(text, '$');
    if (dollar == nullptr) return Poll::kPiece;
    *dollar = '\0';
    return Poll::kAnswer;
}

// Formats the request, logs it with the caller's line and sends it to the APM peer.
void send_request(const char *log_name, const char *request) {
    velto::write_logf("[M]: %s: %s\n", log_name, request);
    velto::send_text(request, &send_to_apm);
}

// Waits for the answer that carries ok or err. 0 on ok (matched then holds the text in
// which the ok word was found), -1 on err or after 10 empty or undecided polls.
int await_outcome(const Outcome &words, bool log_answers, const char *log_name,
                  char (&matched)[kJoinedSize]) {
    JoinedText joined;
    char text[kAnswerMax + 1];
    int tries = 0;
    while (tries < kMaxTries) {
        Poll got = poll_answer(text);
        if (got == Poll::kNothing) {
            ++tries;
            usleep(kTryPauseUs);
            continue;
        }
        if (got == Poll::kPiece) {
            joined.append(text);
            continue;
        }
        if (log_answers) velto::write_logf("[M]: %s: recv=%s\n", log_name, text);
        if (std::strstr(text, words.ok) != nullptr) {
            std::snprintf(matched, sizeof matched, "%s", text);
            return 0;
        }
        if (std::strstr(text, words.err) != nullptr) return -1;
        joined.append(text);
        if (std::strstr(joined.c_str(), words.ok) != nullptr) {
            std::snprintf(matched, sizeof matched, "%s", joined.c_str());
            return 0;
        }
        if (std::strstr(joined.c_str(), words.err) != nullptr) return -1;
        ++tries;
        usleep(kTryPauseUs);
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
    send_request(log_name, request);
    char matched[kJoinedSize];
    return await_outcome(words, false, log_name, matched);
}

}  // namespace

int send_apm_enable_payment() {
    return simple_exchange("enable_payment$", "send_apm_enable_payment", kEnableWords);
}

int send_apm_disable_payment() {
    return simple_exchange("disable_payment$", "send_apm_disable_payment", kDisableWords);
}

int send_apm_paid_dollar() {
    send_request("send_apm_paid_dollar", "paid_dollar$");
    char text[kAnswerMax + 1];
    int tries = 0;
    while (tries < kMaxTries) {
        Poll got = poll_answer(text);
        if (got == Poll::kPiece) continue;  // a number never comes in pieces
        if (got == Poll::kAnswer) {
            int amount = leading_number(text);
            // A note (100), a single coin, or the total of several coins taken in one
            // poll of the coin acceptor: all of it is money the customer inserted.
            if (amount > 0) return amount;
            // "0$", and any answer left over from another exchange, end the poll.
            if (amount == 0) return 0;
        }
        ++tries;
        usleep(kTryPauseUs);
    }
    return 0;
}

int send_apm_return_change(int amount, int *count50, int *count10, int *count5, int *count1,
                           int *extra) {
    char request[kRequestSize];
    std::snprintf(request, sizeof request, "return_change:%d$", amount);
    send_request("send_apm_return_change", request);
    int *const counts[4] = {count50, count10, count5, count1};
    for (int *out : counts) set_output(out, 0);
    set_output(extra, 0);
    char matched[kJoinedSize];
    if (await_outcome(kReturnChangeWords, true, "send_apm_return_change", matched) != 0) return -1;
    parse_change_counts(matched, counts, extra);
    return 0;
}

int send_apm_return_change_http(int specialid, int amount, int *count50, int *count10, int *count5,
                                int *count1, int *extra) {
    char request[kRequestSize];
    std::snprintf(request, sizeof request, "return_http_change:%d:%d$", specialid, amount);
    send_request("send_apm_return_change_http", request);
    for (int *out : {count50, count10, count5, count1, extra}) set_output(out, 0);
    return 0;
}
