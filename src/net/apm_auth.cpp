// The tags of the authenticated cash channel: made and checked with the channel's keys.
#include "net/apm_auth.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/log_internal.h"
#include "base/secret.h"
#include "base/settings_check.h"
#include "net/cash_words.h"

namespace velto {

namespace {

// The mac travels as kMacHex hex digits, two per byte, so only the first kMacBytes bytes of the
// HMAC are used. Every tag begins with kVersion, which apm_has_tag and split test for.
constexpr std::size_t kMacBytes = kMacHex / 2;
constexpr char kVersion[] = "k2;";
constexpr std::size_t kVersionLen = sizeof kVersion - 1;

// Only digits and lower-case a–f count as hex, so a tag has a single spelling.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool lower_hex(const char *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (hex_value(p[i]) < 0) return false;
    }
    return true;
}

// Reads exactly eight hex digits, most significant first: "0000001a" gives 26. Its callers pass
// only fields that split has already checked as hex.
std::uint32_t hex32(const char *p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 4) | static_cast<std::uint32_t>(hex_value(p[i]));
    return v;
}

// The longest message a mac covers: the direction, 100 bytes of text and the fields.
constexpr std::size_t kMessageMax = 1 + kMaxRequestText + 4 * (kIdHex + 1) + 2 * 12;

// mac = HMAC-SHA256(key, message), first 16 bytes, lower-case hex into out (33 bytes).
bool mac_with(const unsigned char *key, const char *msg, std::size_t n, char *out) {
    // md has room for the largest digest. On an HMAC failure or a digest shorter than kMacBytes
    // the result is false and out is not written.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (HMAC(EVP_sha256(), key, static_cast<int>(kChannelKeyBytes),
             reinterpret_cast<const unsigned char *>(msg), n, md, &md_len) == nullptr ||
        md_len < kMacBytes) {
        return false;
    }
    // Each byte becomes two lower-case digits. The NUL that snprintf writes after each pair is
    // overwritten by the next pair, and the last one terminates out.
    for (std::size_t i = 0; i < kMacBytes; ++i) std::snprintf(out + 2 * i, 3, "%02x", md[i]);
    wipe(md, sizeof md);
    return true;
}

// Builds dir text "\n" f1 "\n" f2 ["\n" f3] into msg; its length, 0 when it does not fit.
std::size_t message(char (&msg)[kMessageMax + 1], char dir, const char *text, std::size_t text_len,
                    const char *f1, const char *f2, const char *f3) {
    // Text over kMaxRequestText gives 0, which both callers treat as failure, so no mac is ever
    // made or checked over a cut text.
    if (text_len > kMaxRequestText) return 0;
    std::size_t n = 0;
    // The direction letter comes first ('H', 'R' or 'A' here), so a mac made for one kind of
    // message cannot verify as another.
    msg[n++] = dir;
    std::memcpy(msg + n, text, text_len);
    n += text_len;
    // For example, 'R', "paid_dollar", a session, "0000001a" and an ack give
    // "Rpaid_dollar\n<session>\n0000001a\n<ack>". With f3 null the message ends after f2 with no
    // newline.
    int w = std::snprintf(msg + n, sizeof msg - n, "\n%s\n%s%s%s", f1, f2,
                          f3 != nullptr ? "\n" : "", f3 != nullptr ? f3 : "");
    // A negative result or truncated output gives 0 instead of a mac over part of the fields.
    if (w < 0 || static_cast<std::size_t>(w) >= sizeof msg - n) return 0;
    return n + static_cast<std::size_t>(w);
}

bool make_mac(char dir, const char *text, std::size_t text_len, const char *f1, const char *f2,
              const char *f3, char *out) {
    if (!apm_key_set()) return false;
    char msg[kMessageMax + 1];
    const std::size_t n = message(msg, dir, text, text_len, f1, f2, f3);
    // New macs are always made with the current key, never the rollover key.
    return n != 0 && mac_with(channel_keys().current, msg, n, out);
}

// Which key, if any, made the mac given (32 hex digits) over the message.
KeyUsed verify_mac(char dir, const char *text, std::size_t text_len, const char *f1, const char *f2,
                   const char *f3, const char *given) {
    if (!apm_key_set()) return KeyUsed::kNone;
    char msg[kMessageMax + 1];
    const std::size_t n = message(msg, dir, text, text_len, f1, f2, f3);
    if (n == 0) return KeyUsed::kNone;
    char expected[kMacHex + 1];
    // CRYPTO_memcmp takes the same time wherever the digits differ. given holds kMacHex digits
    // because split checked its length.
    if (mac_with(channel_keys().current, msg, n, expected) &&
        CRYPTO_memcmp(expected, given, kMacHex) == 0) {
        return KeyUsed::kCurrent;
    }
    // The rollover key is tried only when the settings name one. The KeyUsed result lets the
    // checkers record which key verified.
    if (settings().apm_rollover_set && mac_with(channel_keys().rollover, msg, n, expected) &&
        CRYPTO_memcmp(expected, given, kMacHex) == 0) {
        return KeyUsed::kRollover;
    }
    return KeyUsed::kNone;
}

// Splits "k2;<f0>;<f1>;<f2>;<mac>" whose fields have the lengths given (f1 may hold one
// "." at dot, when dot is not 0) into NUL-terminated copies. kNoTag or kMalformed on
// failure.
TagCheck split(const char *tag, const std::size_t (&len)[3], std::size_t dot,
               char (&f)[3][kIdHex + 1], char (&mac)[kMacHex + 1]) {
    // A missing prefix is kNoTag, kept apart from a tag that is present but malformed.
    if (std::strncmp(tag, kVersion, kVersionLen) != 0) return TagCheck::kNoTag;
    // The whole length is pinned first: prefix, three fields, three semicolons and the mac. Every
    // later index therefore stays inside the tag.
    const std::size_t want = kVersionLen + len[0] + len[1] + len[2] + 3 + kMacHex;
    if (std::strlen(tag) != want) return TagCheck::kMalformed;
    const char *p = tag + kVersionLen;
    for (int i = 0; i < 3; ++i) {
        // Each field must be followed by ';'. Within field 1, position dot must be '.' and every
        // other character hex. For answers dot is 8, as in "0000001a.03".
        if (p[len[i]] != ';') return TagCheck::kMalformed;
        std::memcpy(f[i], p, len[i]);
        f[i][len[i]] = '\0';
        for (std::size_t j = 0; j < len[i]; ++j) {
            const bool is_dot = i == 1 && dot != 0 && j == dot;
            if (is_dot ? f[i][j] != '.' : hex_value(f[i][j]) < 0) return TagCheck::kMalformed;
        }
        p += len[i] + 1;
    }
    // What follows the third ';' is exactly the mac, and the copy takes its terminating NUL too.
    if (!lower_hex(p, kMacHex)) return TagCheck::kMalformed;
    std::memcpy(mac, p, kMacHex + 1);
    return TagCheck::kOk;
}

// A refusal is counted in g_refusals even when its log line is suppressed. The two rate-limited
// logs are separate, so a burst on one side cannot hide the other side's lines.
std::atomic<unsigned long> g_refusals{0};
RateLimitedLog g_kiosk_refusals;
RateLimitedLog g_apm_refusals;

}  // namespace

// The key counts only when the settings were read without error and a key was given.
bool apm_key_set() {
    const Settings &s = settings();
    return s.error_what[0] == '\0' && s.apm_key_set;
}

// kIdHex / 2 random bytes are written as kIdHex lower-case digits plus a NUL, so out needs kIdHex
// + 1 bytes. When RAND_bytes fails, the bytes are read from /dev/urandom.
void apm_random_id(char *out) {
    unsigned char b[kIdHex / 2] = {};
    if (RAND_bytes(b, sizeof b) != 1) {
        // No randomness from OpenSSL: the kernel's is the same source.
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t r = read(fd, b, sizeof b);
            (void)r;
            close(fd);
        }
    }
    for (std::size_t i = 0; i < sizeof b; ++i) std::snprintf(out + 2 * i, 3, "%02x", b[i]);
}

// Only the prefix is tested here. split checks the rest.
bool apm_has_tag(const char *after_dollar) {
    return std::strncmp(after_dollar, kVersion, kVersionLen) == 0;
}

bool apm_tag_handshake(const char *nonce, const char *prev_session, std::uint32_t prev_ack,
                       char *out, std::size_t size) {
    char ack[9];
    std::snprintf(ack, sizeof ack, "%08x", prev_ack);
    char mac[kMacHex + 1];
    // The size is checked before anything is written, and on failure out is untouched.
    if (size < kHandshakeTagLen + 1 ||
        !make_mac('H', kSession, word_len(kSession), nonce, prev_session, ack, mac)) {
        return false;
    }
    std::snprintf(out, size, "%s%s;%s;%s;%s", kVersion, nonce, prev_session, ack, mac);
    return true;
}

bool apm_tag_request(const char *text, std::size_t text_len, const char *session,
                     std::uint32_t counter, std::uint32_t ack, char *out, std::size_t size) {
    char c[9];
    char a[9];
    // The counter and ack are carried as eight hex digits each, the same text the mac covers, so
    // the receiver can rebuild the message from the tag.
    std::snprintf(c, sizeof c, "%08x", counter);
    std::snprintf(a, sizeof a, "%08x", ack);
    char mac[kMacHex + 1];
    if (size < kRequestTagLen + 1 || !make_mac('R', text, text_len, session, c, a, mac)) {
        return false;
    }
    std::snprintf(out, size, "%s%s;%s;%s;%s", kVersion, session, c, a, mac);
    return true;
}

bool apm_tag_answer(const char *text, std::size_t text_len, const char *session,
                    std::uint32_t counter, unsigned index, std::uint32_t seq, const char *binding,
                    char *out, std::size_t size) {
    // The place joins counter and index: counter 26, index 3 gives "0000001a.03", eleven
    // characters, the width split expects for answers.
    if (index > kMaxAnswerIndex) return false;
    char place[12];
    std::snprintf(place, sizeof place, "%08x.%02x", counter, index);
    char s[9];
    std::snprintf(s, sizeof s, "%08x", seq);
    // The binding is the last field of the mac; an empty one still ends the message
    // with its "\n", so that "no binding" is a value of its own.
    char fields[kIdHex + 1 + 8 + 1];
    // The mac covers seq and the binding, but the tag carries only seq. A checker must supply the
    // same binding.
    std::snprintf(fields, sizeof fields, "%s\n%s", s, binding);
    char mac[kMacHex + 1];
    if (size < kAnswerTagLen + 1 || !make_mac('A', text, text_len, session, place, fields, mac)) {
        return false;
    }
    std::snprintf(out, size, "%s%s;%s;%s;%s", kVersion, session, place, s, mac);
    return true;
}

TagCheck apm_check_handshake(const char *tag, HandshakeTag *out) {
    char f[3][kIdHex + 1];
    char mac[kMacHex + 1];
    TagCheck c = split(tag, {kIdHex, kIdHex, 8}, 0, f, mac);
    if (c != TagCheck::kOk) return c;
    KeyUsed k = verify_mac('H', kSession, word_len(kSession), f[0], f[1], f[2], mac);
    if (k == KeyUsed::kNone) return TagCheck::kBadMac;
    std::memcpy(out->nonce, f[0], sizeof out->nonce);
    std::memcpy(out->prev_session, f[1], sizeof out->prev_session);
    out->prev_ack = hex32(f[2]);
    out->key = k;
    return TagCheck::kOk;
}

TagCheck apm_check_request(const char *text, std::size_t text_len, const char *tag,
                           RequestTag *out) {
    char f[3][kIdHex + 1];
    char mac[kMacHex + 1];
    TagCheck c = split(tag, {kIdHex, 8, 8}, 0, f, mac);
    if (c != TagCheck::kOk) return c;
    // A counter of zero is refused before the mac is computed.
    if (hex32(f[1]) == 0) return TagCheck::kMalformed;
    KeyUsed k = verify_mac('R', text, text_len, f[0], f[1], f[2], mac);
    if (k == KeyUsed::kNone) return TagCheck::kBadMac;
    std::memcpy(out->session, f[0], sizeof out->session);
    out->counter = hex32(f[1]);
    out->ack = hex32(f[2]);
    out->key = k;
    return TagCheck::kOk;
}

TagCheck apm_check_answer(const char *text, std::size_t text_len, const char *tag,
                          const char *binding, AnswerTag *out) {
    char f[3][kIdHex + 1];
    char mac[kMacHex + 1];
    TagCheck c = split(tag, {kIdHex, 11, 8}, 8, f, mac);
    if (c != TagCheck::kOk) return c;
    char fields[kIdHex + 1 + 8 + 1];
    // "seq\nbinding" is rebuilt exactly as apm_tag_answer made it. A different binding makes the
    // mac fail.
    std::snprintf(fields, sizeof fields, "%s\n%s", f[2], binding);
    KeyUsed k = verify_mac('A', text, text_len, f[0], f[1], fields, mac);
    if (k == KeyUsed::kNone) return TagCheck::kBadMac;
    std::memcpy(out->session, f[0], sizeof out->session);
    out->counter = hex32(f[1]);
    // The index is the two hex digits after the dot: ".03" gives 3. split has already checked
    // them.
    out->index = static_cast<unsigned>(hex_value(f[1][9]) * 16 + hex_value(f[1][10]));
    out->seq = hex32(f[2]);
    out->key = k;
    return TagCheck::kOk;
}

const char *apm_tag_fault(TagCheck c) {
    switch (c) {
        case TagCheck::kOk:
            return "ok";
        case TagCheck::kNoTag:
            return "no tag";
        case TagCheck::kMalformed:
            return "malformed tag";
        case TagCheck::kBadMac:
            return "tag does not verify (wrong key or altered)";
    }
    return "?";
}

// cash_machine chooses which of the two logs gets the line, under its own prefix.
void apm_auth_refuse(bool cash_machine, const char *what) {
    ++g_refusals;
    if (cash_machine) {
        g_apm_refusals.note("ruva_process_shared_apm: refused a request", what);
    } else {
        g_kiosk_refusals.note("[M]: refused an answer", what);
    }
}

unsigned long apm_auth_refusals() {
    return g_refusals.load();
}

}  // namespace velto
