// The authenticated cash channel: with VELTO_APM_KEY set on both boards, every request
// of the requesting side and every answer of the cash machine carries a tag after its
// "$": a format version, the sender's boot id, a counter and an HMAC-SHA256 (truncated
// to 16 bytes) over the direction, the text before the "$", the boot id and the counter;
// an answer also binds the requester's boot id. Without the key nothing is tagged and
// nothing is required. Internal to the library.
//
//   request: "<text>$k1;<boot id: 16 hex>;<counter: 8 hex>;<mac: 32 hex>"
//   answer:  "<text>$k1;<boot id: 16 hex>;<request counter: 8 hex>.<index: 1 hex>;<mac>"
#ifndef VELTO_SRC_NET_APM_AUTH_H
#define VELTO_SRC_NET_APM_AUTH_H

#include <cstddef>
#include <cstdint>

namespace velto {

constexpr std::size_t kBootIdHex = 16;
constexpr std::size_t kRequestTagLen = 61;  // "k1;" 16 ";" 8 ";" 32
constexpr std::size_t kAnswerTagLen = 63;   // "k1;" 16 ";" 8 "." 1 ";" 32
// One datagram of the channel is read up to 100 bytes: a tagged request's text, with its
// "$", is at most this long so that the tag and the NUL still fit.
constexpr std::size_t kMaxTaggedRequestText = 100 - kRequestTagLen - 1;
// Answers of one request are numbered 0 to 15.
constexpr unsigned kMaxAnswerIndex = 15;

// Whether VELTO_APM_KEY is set (and the settings are sound).
bool apm_key_set();
// This process's boot id: 8 random bytes drawn once, as 16 lower-case hex digits.
const char *apm_boot_id();
// The counter of the next request this process sends: 1, 2, 3...
std::uint32_t apm_next_request_counter();

// Whether the bytes after a "$" start a tag ("k1;").
bool apm_has_tag(const char *after_dollar);

// The tag of a request (text: the bytes before its "$"), into out (at least
// kRequestTagLen + 1). False without a key.
bool apm_tag_request(const char *text, std::size_t text_len, std::uint32_t counter, char *out,
                     std::size_t size);
// The tag of the index-th answer to the request (requester_boot, counter).
bool apm_tag_answer(const char *text, std::size_t text_len, const char *requester_boot,
                    std::uint32_t counter, unsigned index, char *out, std::size_t size);

enum class TagCheck { kOk, kNoTag, kMalformed, kBadMac };
struct RequestTag {
    char boot[kBootIdHex + 1];
    std::uint32_t counter;
};
struct AnswerTag {
    char boot[kBootIdHex + 1];
    std::uint32_t counter;
    unsigned index;
};
// Checks the tag (the whole of tag, NUL-terminated) of a request or answer whose text
// before the "$" is text. kOk fills *out.
TagCheck apm_check_request(const char *text, std::size_t text_len, const char *tag,
                           RequestTag *out);
TagCheck apm_check_answer(const char *text, std::size_t text_len, const char *tag, AnswerTag *out);
// What a failed check means, for the refusal's log line.
const char *apm_tag_fault(TagCheck c);

// Counts a refused message and logs "<prefix>: <what>" (at most one line a second for
// each prefix kind: kiosk side or cash machine side).
void apm_auth_refuse(bool cash_machine, const char *what);
// Messages refused by the channel's checks since the process started.
unsigned long apm_auth_refusals();

// The cash machine's replay rule: a request from boot id is taken only with a counter
// above the highest taken from it. Taking it records the counter in
// <data root>/apm/request-counters (at most 64 boot ids, the least recently used
// forgotten) before the request is served. False: refused (replayed, or the record could
// not be written), *why says which.
bool apm_take_request_counter(const char *boot, std::uint32_t counter, const char **why);

}  // namespace velto

#endif
