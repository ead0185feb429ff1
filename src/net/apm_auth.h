// The authenticated cash channel: with VELTO_APM_KEY set on both boards, every request
// of the requesting side and every answer of the cash machine carries a tag after its
// "$" (docs/cash-channel.md has the whole protocol). Requests name a session that the
// cash machine issued during its current boot and a counter that rises within it;
// answers name the session, the request they answer, their place among its answers and,
// for an amount, its sequence number in the session. Without the key nothing is tagged
// and nothing is required. Internal to the library.
//
//   handshake: "session$k2;<nonce:16>;<prev session:16>;<prev ack:8>;<mac:32>"
//   request:   "<text>$k2;<session:16>;<counter:8>;<ack:8>;<mac:32>"
//   answer:    "<text>$k2;<session:16>;<counter:8>.<index:2>;<seq:8>;<mac:32>"
#ifndef VELTO_SRC_NET_APM_AUTH_H
#define VELTO_SRC_NET_APM_AUTH_H

#include <cstddef>
#include <cstdint>

namespace velto {

constexpr std::size_t kIdHex = 16;   // a session id or a nonce: 8 random bytes
constexpr std::size_t kMacHex = 32;  // the first 16 bytes of the HMAC-SHA256
// Each tag's length, field by field.
constexpr std::size_t kHandshakeTagLen = 3 + kIdHex + 1 + kIdHex + 1 + 8 + 1 + kMacHex;  // 78
constexpr std::size_t kRequestTagLen = 3 + kIdHex + 1 + 8 + 1 + 8 + 1 + kMacHex;         // 70
constexpr std::size_t kAnswerTagLen = 3 + kIdHex + 1 + 8 + 1 + 2 + 1 + 8 + 1 + kMacHex;  // 73
// With the key, a datagram of the channel is read up to 200 bytes: a request's or an
// answer's text (at most 100 bytes with its "$") and the longest tag fit, with room.
constexpr int kTaggedDatagramMax = 200;
// A request's text with its "$" is at most 100 bytes, as without the key.
constexpr std::size_t kMaxRequestText = 100;
// Answers of one request are numbered 00 to ff.
constexpr unsigned kMaxAnswerIndex = 255;

// Which key verified a tag.
enum class KeyUsed { kNone, kCurrent, kRollover };

// Whether VELTO_APM_KEY is set (and the settings are sound).
bool apm_key_set();
// 8 fresh random bytes as 16 lower-case hex digits into out (17 bytes).
void apm_random_id(char *out);

// Whether the bytes after a "$" start a tag ("k2;").
bool apm_has_tag(const char *after_dollar);

// Tags, made with the current key, into out (at least the tag's length + 1). False
// without a key.
bool apm_tag_handshake(const char *nonce, const char *prev_session, std::uint32_t prev_ack,
                       char *out, std::size_t size);
bool apm_tag_request(const char *text, std::size_t text_len, const char *session,
                     std::uint32_t counter, std::uint32_t ack, char *out, std::size_t size);
// binding: the session's handshake nonce, or "" for a session_unknown answer.
bool apm_tag_answer(const char *text, std::size_t text_len, const char *session,
                    std::uint32_t counter, unsigned index, std::uint32_t seq, const char *binding,
                    char *out, std::size_t size);

enum class TagCheck { kOk, kNoTag, kMalformed, kBadMac };
struct HandshakeTag {
    char nonce[kIdHex + 1];
    char prev_session[kIdHex + 1];
    std::uint32_t prev_ack;
    KeyUsed key;
};
struct RequestTag {
    char session[kIdHex + 1];
    std::uint32_t counter;
    std::uint32_t ack;
    KeyUsed key;
};
struct AnswerTag {
    char session[kIdHex + 1];
    std::uint32_t counter;
    unsigned index;
    std::uint32_t seq;
    KeyUsed key;
};
// Checks a tag (the whole of tag, NUL-terminated) with the current and then the rollover
// key. kOk fills *out.
TagCheck apm_check_handshake(const char *tag, HandshakeTag *out);
TagCheck apm_check_request(const char *text, std::size_t text_len, const char *tag,
                           RequestTag *out);
TagCheck apm_check_answer(const char *text, std::size_t text_len, const char *tag,
                          const char *binding, AnswerTag *out);
// What a failed check means, for the refusal's log line.
const char *apm_tag_fault(TagCheck c);

// Counts a refused message and logs "<prefix>: <what>" (at most one line a second for
// each prefix kind: kiosk side or cash machine side).
void apm_auth_refuse(bool cash_machine, const char *what);
// Messages refused by the channel's checks since the process started.
unsigned long apm_auth_refusals();

}  // namespace velto

#endif
