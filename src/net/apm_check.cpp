// The technician's check of the cash channel: one harmless status exchange with the
// cash machine, authenticated when this board holds VELTO_APM_KEY (in a session of its
// own, so with its own counters), on a socket of its own so that it never disturbs the
// kiosk application's cash commands.
//
// The cash machine answers "status$" (the one command that moves nothing) with
// "status_ok$", tagged like every answer when it holds the key. A status request
// without a tag is the one it answers although it holds a key: with "status_key$", so
// that the check can tell a key mismatch from a cash machine without a key. Neither
// answer carries money or a tag for another request, so neither can answer a cash
// command.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "base/settings_check.h"
#include "net/apm_auth.h"
#include "net/apm_check.h"
#include "net/cash_words.h"
#include "velto/api_cash.h"

namespace {

constexpr unsigned kCashMachinePort = 3001;
constexpr int kWaitMs = 2000;  // as long as a cash command waits for its answer
constexpr int kDatagramMax = velto::kTaggedDatagramMax;  // a tagged answer and then some

enum class Got { kNothing, kRefused, kDatagram, kSendFailed };

// The check's socket, closed on every way out.
struct Socket {
    int fd;
    ~Socket() {
        if (fd >= 0) close(fd);
    }
};

// Waits up to kWaitMs for one datagram from the connected peer. kRefused: the peer's
// board said nothing listens on the port.
Got wait_datagram(int fd, char (&out)[kDatagramMax + 1]) {
    const velto::Deadline until(kWaitMs);
    for (;;) {
        const long long left = until.left_ms();
        if (left <= 0) return Got::kNothing;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return Got::kNothing;
        ssize_t n = recv(fd, out, kDatagramMax, 0);
        if (n < 0) {
            if (errno == ECONNREFUSED) return Got::kRefused;
            if (errno == EINTR || errno == EAGAIN) continue;
            return Got::kNothing;
        }
        out[n] = '\0';
        return Got::kDatagram;
    }
}

bool send_text(int fd, const char *text) {
    const std::size_t len = std::strlen(text) + 1;  // with its NUL, as every datagram
    return send(fd, text, len, 0) == static_cast<ssize_t>(len);
}

// Sends request and waits for one datagram (kSendFailed, errno set, when it could not be
// sent); counts the wait in *waited_s.
Got exchange(int fd, const char *request, char (&got)[kDatagramMax + 1], int *waited_s) {
    if (!send_text(fd, request)) return Got::kSendFailed;
    *waited_s += kWaitMs / 1000;
    return wait_datagram(fd, got);
}

// Writes the check's sentence into detail (when given) and returns result.
int finish(int result, char *detail, int size, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int finish(int result, char *detail, int size, const char *format, ...) {
    if (detail != nullptr && size > 0) {
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(detail, static_cast<std::size_t>(size), format, ap);
        va_end(ap);
    }
    return result;
}
bool tagged(const char *datagram) {
    const char *dollar = std::strchr(datagram, velto::kEndMark);
    return dollar != nullptr && velto::apm_has_tag(dollar + 1);
}

// A tagged answer, checked against binding; false (and the reason in *fault) when it does
// not verify.
bool check_tagged(char *datagram, const char *binding, velto::AnswerTag *t) {
    char *dollar = std::strchr(datagram, velto::kEndMark);
    *dollar = '\0';
    return velto::apm_check_answer(datagram, std::strlen(datagram), dollar + 1, binding, t) ==
           velto::TagCheck::kOk;
}

const char *key_name(velto::KeyUsed k) {
    return k == velto::KeyUsed::kRollover ? "rollover key (VELTO_APM_KEY_ROLLOVER)"
                                          : "current key (VELTO_APM_KEY)";
}

// The authenticated exchange: a handshake opens a session of the check's own, then a
// tagged status in it. Returns a result, or 1 (not a result code) when no tagged answer
// came and the plain exchange should decide; *refused when nothing listens.
int keyed_check(int fd, const char *where, char (&got)[kDatagramMax + 1], int *waited_s,
                bool *refused, char *detail, int size) {
    char nonce[velto::kIdHex + 1];
    velto::apm_random_id(nonce);
    char tag[velto::kHandshakeTagLen + 1];
    if (!velto::apm_tag_handshake(nonce, "0000000000000000", 0, tag, sizeof tag))
        return finish(VELTO_CHANNEL_FAILED, detail, size, "no tag could be made");
    char request[velto::kTaggedDatagramMax];
    std::snprintf(request, sizeof request, "%s%c%s", velto::kSession, velto::kEndMark, tag);
    Got g = exchange(fd, request, got, waited_s);
    if (g == Got::kSendFailed)
        return finish(VELTO_CHANNEL_NO_ANSWER, detail, size, "cannot send to %s: %s", where,
                      std::strerror(errno));
    *refused = g == Got::kRefused;
    // An answer without a tag: a cash machine without the key would not have served the
    // tagged handshake, so this is not it; ask plainly.
    if (g != Got::kDatagram || !tagged(got)) return 1;
    velto::AnswerTag t{};
    if (!check_tagged(got, nonce, &t) || std::strcmp(got, velto::kSessionOk) != 0)
        return finish(VELTO_CHANNEL_KEY_MISMATCH, detail, size,
                      "the cash machine at %s answered with a tag this board's keys do not "
                      "verify",
                      where);
    char session[velto::kIdHex + 1];
    std::memcpy(session, t.session, sizeof session);
    if (!velto::apm_tag_request(velto::kStatus, velto::word_len(velto::kStatus), session, 1, 0, tag,
                                sizeof tag))
        return finish(VELTO_CHANNEL_FAILED, detail, size, "no tag could be made");
    std::snprintf(request, sizeof request, "%s%c%s", velto::kStatus, velto::kEndMark, tag);
    g = exchange(fd, request, got, waited_s);
    if (g == Got::kDatagram && tagged(got) && check_tagged(got, nonce, &t) &&
        std::strcmp(got, velto::kStatusOk) == 0 && std::strcmp(t.session, session) == 0 &&
        t.counter == 1 && t.index == 0)
        return finish(VELTO_CHANNEL_OK, detail, size,
                      "the cash machine at %s answered with a valid tag (its %s)", where,
                      key_name(t.key));
    return finish(VELTO_CHANNEL_NO_ANSWER, detail, size,
                  "the cash machine at %s opened a session but did not answer the status "
                  "request in it",
                  where);
}

}  // namespace

int velto::apm_check_channel(char *detail, int size) {
    if (!velto::settings_sound("ruva_check_apm_channel"))
        return finish(VELTO_CHANNEL_FAILED, detail, size, "the deployment settings are not sound");
    const velto::Settings &s = velto::settings();
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(kCashMachinePort);
    if (inet_pton(AF_INET, s.apm_host, &peer.sin_addr) != 1)
        return finish(VELTO_CHANNEL_FAILED, detail, size, "VELTO_APM_HOST is no address");
    const Socket sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    const int fd = sock.fd;
    if (fd < 0) return finish(VELTO_CHANNEL_FAILED, detail, size, "no UDP socket");
    char where[64];
    std::snprintf(where, sizeof where, "%s:%u", s.apm_host, kCashMachinePort);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) != 0)
        return finish(VELTO_CHANNEL_NO_ANSWER, detail, size, "cannot reach %s: %s", where,
                      std::strerror(errno));
    char got[kDatagramMax + 1];
    bool refused = false;
    int waited_s = 0;

    const bool keyed = velto::apm_key_set();
    if (keyed) {
        int r = keyed_check(fd, where, got, &waited_s, &refused, detail, size);
        if (r != 1) return r;
    }

    // The plain exchange: tells a cash machine without a key ("status_ok$") from one
    // holding a key ("status_key$").
    if (!refused) {
        char status[sizeof velto::kStatus + 1];  // the word and the end mark
        velto::cash_text(status, sizeof status, velto::kStatus);
        Got g = exchange(fd, status, got, &waited_s);
        if (g == Got::kSendFailed)
            return finish(VELTO_CHANNEL_NO_ANSWER, detail, size, "cannot send to %s: %s", where,
                          std::strerror(errno));
        refused = g == Got::kRefused;
        if (g == Got::kDatagram) {
            // The handshake's answer, if the cash machine was slow to serve it.
            if (keyed && tagged(got))
                return finish(VELTO_CHANNEL_NO_ANSWER, detail, size,
                              "the cash machine at %s answered too late; run the check again",
                              where);
            const bool has_key = velto::word_then(got, velto::kStatusKey, velto::kEndMark);
            const bool no_key = velto::word_then(got, velto::kStatusOk, velto::kEndMark);
            if (keyed && has_key) {
                return finish(VELTO_CHANNEL_KEY_MISMATCH, detail, size,
                              "the cash machine at %s holds a key, but not this board's: set "
                              "the same VELTO_APM_KEY on both boards",
                              where);
            }
            if (keyed && no_key) {
                return finish(VELTO_CHANNEL_NO_KEY, detail, size,
                              "the cash machine at %s has no VELTO_APM_KEY: cash commands "
                              "fail until both boards hold the key",
                              where);
            }
            if (has_key) {
                return finish(VELTO_CHANNEL_NO_KEY, detail, size,
                              "this board has no VELTO_APM_KEY but the cash machine at %s "
                              "holds one: cash commands fail until both boards hold it",
                              where);
            }
            if (no_key) {
                return finish(VELTO_CHANNEL_NOT_AUTHENTICATED, detail, size,
                              "neither this board nor the cash machine at %s holds "
                              "VELTO_APM_KEY: cash commands work, but the cash channel is not "
                              "authenticated",
                              where);
            }
            return finish(VELTO_CHANNEL_NO_ANSWER, detail, size,
                          "the cash machine at %s answered no status", where);
        }
    }
    if (refused)
        return finish(VELTO_CHANNEL_NO_ANSWER, detail, size,
                      "nothing listens on %s (no cash machine running)", where);
    return finish(VELTO_CHANNEL_NO_ANSWER, detail, size,
                  "no answer from %s in %d s (the cash machine is down, unreachable, or this "
                  "board is not in its VELTO_APM_ALLOW)",
                  where, waited_s);
}
