/*
 * Builds and checks the authenticated datagrams of a cash channel, each shaped
 * "<text>$k2;<f0>;<f1>;<f2>;<mac>", where the mac is the first 16 bytes of an HMAC-SHA256, in hex,
 * over a one-letter kind ("H", "R" or "A") and the fields joined by newlines. CashChannelKey holds
 * a main key and an optional rollover key, both parsed from hex. handshake, request and answer
 * sign with the main key only. The check_ methods split a datagram, hold each field to its hex
 * width, rebuild the same message and accept a mac from either key, reporting which one through
 * Tagged::rollover. Answers also cover a binding that is never sent, so the checker must pass the
 * same binding the sender used.
 */
#include "velto_sim/cash_channel_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>

namespace velto_sim {

namespace {

constexpr char kVersion[] = "k2;";
constexpr char kHandshakeText[] = "session";
constexpr std::size_t kIdHex = 16;     // a nonce or session id: 8 bytes
constexpr std::size_t kNumberHex = 8;  // counter, ack, seq: 32 bits
constexpr std::size_t kIndexHex = 2;   // an answer's place among its request's answers
constexpr std::size_t kMacHex = 32;    // the first 16 bytes of the HMAC-SHA256
constexpr std::size_t kTagFields = 4;  // after the version word

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Stricter than hex_value: an exact length and lower-case digits only, matching what hex and hex8
// write.
bool lower_hex(const std::string &s, std::size_t n) {
    if (s.size() != n) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A field already checked by lower_hex(s, 8) or shorter.
std::uint32_t hex_number(const std::string &s) {
    std::uint32_t v = 0;
    // Eight digits cannot overflow, since the largest, "ffffffff", is exactly 2^32 - 1.
    for (char c : s) v = v * 16 + static_cast<std::uint32_t>(hex_value(c));
    return v;
}

std::string hex(const unsigned char *b, std::size_t n) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        // Each byte becomes two digits, so bytes {0x0a, 0xff} give "0aff"; the two characters plus
        // the terminator fill the buffer.
        std::snprintf(two, sizeof two, "%02x", b[i]);
        out += two;
    }
    return out;
}

std::string hex8(std::uint32_t v) {
    char t[kNumberHex + 1];
    // Always zero-padded to 8 digits, so 255 gives "000000ff", and the check_ methods can demand
    // fixed widths.
    std::snprintf(t, sizeof t, "%08x", static_cast<unsigned>(v));
    return t;
}

// "<counter>.<index>" as an answer carries it.
std::string answer_field(std::uint32_t counter, unsigned index) {
    char t[kNumberHex + 1 + kIndexHex + 1];
    // Only the low 8 bits of index fit the two digits: counter 5 with index 1 gives "00000005.01",
    // while index 257 would print as "01".
    std::snprintf(t, sizeof t, "%08x.%02x", static_cast<unsigned>(counter), index & 0xffu);
    return t;
}

// Accepts either case, unlike the datagram fields. It returns false on a wrong length or a non-hex
// digit, and may leave the key partly written, which the constructor then wipes.
bool parse_key(const std::string &key_hex, unsigned char *key, std::size_t bytes) {
    if (key_hex.size() != 2 * bytes) return false;
    for (std::size_t i = 0; i < bytes; ++i) {
        const int hi = hex_value(key_hex[2 * i]), lo = hex_value(key_hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        key[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

std::string mac_with(const unsigned char *key, std::size_t key_len, const std::string &message) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // An HMAC failure or a digest shorter than 16 bytes yields an empty string, which verify
    // treats as no match because it needs 32 characters.
    if (HMAC(EVP_sha256(), key, static_cast<int>(key_len),
             reinterpret_cast<const unsigned char *>(message.data()), message.size(), md,
             &len) == nullptr ||
        len < kMacHex / 2)
        return std::string();
    // Only the first 16 of the 32 digest bytes are kept, as 32 hex digits.
    return hex(md, kMacHex / 2);
}

// The datagram split at its first "$" into its text and the four fields after the version
// word; false when it is no datagram of the channel's tagged form (the last field, the
// mac, is checked here: 32 lower-case hex digits and nothing after them).
bool split(const std::string &datagram, std::string *text, std::string fields[kTagFields]) {
    std::string d = datagram;
    // One trailing NUL, as senders append, is dropped; any other NUL makes the datagram invalid.
    if (!d.empty() && d.back() == '\0') d.pop_back();
    if (d.find('\0') != std::string::npos) return false;
    // The text ends at the first "$", so a text can never contain one.
    const std::size_t dollar = d.find('$');
    if (dollar == std::string::npos) return false;
    // The tag must start with "k2;" right after the "$"; sizeof counts the terminator, hence the
    // -1.
    if (d.compare(dollar + 1, sizeof kVersion - 1, kVersion) != 0) return false;
    *text = d.substr(0, dollar);
    // Skips the "$" and the three version characters, since sizeof kVersion is 4.
    std::size_t at = dollar + sizeof kVersion;
    for (std::size_t i = 0; i < kTagFields; ++i) {
        // The first three fields end at ";" and the last runs to the end, so a stray ";" or extra
        // bytes after the mac fail the lower_hex check below.
        const std::size_t semi = i + 1 < kTagFields ? d.find(';', at) : d.size();
        if (semi == std::string::npos) return false;
        fields[i] = d.substr(at, semi - at);
        at = semi + 1;
    }
    return lower_hex(fields[kTagFields - 1], kMacHex);
}

}  // namespace

// The key is invalid when it is not 2 * kKeyBytes hex digits, or when a rollover is given but does
// not parse; an empty rollover just means there is none.
CashChannelKey::CashChannelKey(const std::string &key_hex, const std::string &rollover_hex) {
    valid_ = parse_key(key_hex, key_, kKeyBytes);
    if (!rollover_hex.empty()) {
        has_rollover_ = parse_key(rollover_hex, rollover_, kKeyBytes);
        if (!has_rollover_) valid_ = false;
    }
    // On any failure both buffers are wiped and no rollover is claimed, so verify then rejects
    // everything.
    if (!valid_) {
        OPENSSL_cleanse(key_, sizeof key_);
        OPENSSL_cleanse(rollover_, sizeof rollover_);
        has_rollover_ = false;
    }
}

// Eight random bytes as 16 hex digits; the result is empty when RAND_bytes fails, so callers must
// check it.
std::string CashChannelKey::random_id() {
    unsigned char b[kIdHex / 2];
    if (RAND_bytes(b, sizeof b) != 1) return std::string();
    return hex(b, sizeof b);
}

std::string CashChannelKey::mac(const std::string &message) const {
    return mac_with(key_, sizeof key_, message);
}

// Returns 1 for a mac made by the main key, 2 for one made by the rollover key and 0 otherwise,
// trying the main key first. CRYPTO_memcmp takes the same time wherever the bytes differ.
int CashChannelKey::verify(const std::string &message, const std::string &mac_hex) const {
    if (!valid_ || mac_hex.size() != kMacHex) return 0;
    const std::string mine = mac(message);
    if (mine.size() == kMacHex && CRYPTO_memcmp(mine.data(), mac_hex.data(), kMacHex) == 0)
        return 1;
    if (!has_rollover_) return 0;
    const std::string other = mac_with(rollover_, sizeof rollover_, message);
    if (other.size() == kMacHex && CRYPTO_memcmp(other.data(), mac_hex.data(), kMacHex) == 0)
        return 2;
    return 0;
}

std::string CashChannelKey::handshake(const std::string &nonce, const std::string &prev_session,
                                      std::uint32_t prev_ack) const {
    const std::string text = kHandshakeText;
    const std::string ack = hex8(prev_ack);
    // The leading "H" makes the same fields under another kind ("R" or "A") give a different
    // message and so a different mac.
    return text + "$" + kVersion + nonce + ";" + prev_session + ";" + ack + ";" +
           mac("H" + text + "\n" + nonce + "\n" + prev_session + "\n" + ack);
}

std::string CashChannelKey::request(const std::string &text, const std::string &session,
                                    std::uint32_t counter, std::uint32_t ack) const {
    const std::string c = hex8(counter), a = hex8(ack);
    return text + "$" + kVersion + session + ";" + c + ";" + a + ";" +
           mac("R" + text + "\n" + session + "\n" + c + "\n" + a);
}

std::string CashChannelKey::answer(const std::string &text, const std::string &session,
                                   std::uint32_t counter, unsigned index, std::uint32_t seq,
                                   const std::string &binding) const {
    // The binding goes into the mac but not into the datagram.
    const std::string f = answer_field(counter, index), s = hex8(seq);
    return text + "$" + kVersion + session + ";" + f + ";" + s + ";" +
           mac("A" + text + "\n" + session + "\n" + f + "\n" + s + "\n" + binding);
}

bool CashChannelKey::check_handshake(const std::string &datagram, Tagged *out) const {
    std::string text, f[kTagFields];
    // The text must be "session", the nonce and the previous session 16 digits each, and the ack 8
    // digits.
    if (!split(datagram, &text, f) || text != kHandshakeText || !lower_hex(f[0], kIdHex) ||
        !lower_hex(f[1], kIdHex) || !lower_hex(f[2], kNumberHex))
        return false;
    const int by = verify("H" + text + "\n" + f[0] + "\n" + f[1] + "\n" + f[2], f[3]);
    if (by == 0) return false;
    // A null out only asks whether the datagram is valid.
    if (out == nullptr) return true;
    *out = Tagged();
    out->text = text;
    // For a handshake, the session field carries the sender's nonce.
    out->session = f[0];
    out->prev_session = f[1];
    out->ack = hex_number(f[2]);
    out->rollover = by == 2;
    return true;
}

bool CashChannelKey::check_request(const std::string &datagram, Tagged *out) const {
    std::string text, f[kTagFields];
    if (!split(datagram, &text, f) || !lower_hex(f[0], kIdHex) || !lower_hex(f[1], kNumberHex) ||
        !lower_hex(f[2], kNumberHex))
        return false;
    const std::uint32_t counter = hex_number(f[1]);
    if (counter == 0) return false;  // counters start at 1 in each session
    const int by = verify("R" + text + "\n" + f[0] + "\n" + f[1] + "\n" + f[2], f[3]);
    if (by == 0) return false;
    if (out == nullptr) return true;
    *out = Tagged();
    out->text = text;
    out->session = f[0];
    out->counter = counter;
    out->ack = hex_number(f[2]);
    out->rollover = by == 2;
    return true;
}

bool CashChannelKey::check_answer(const std::string &datagram, const std::string &binding,
                                  Tagged *out) const {
    std::string text, f[kTagFields];
    // f[1] must read "cccccccc.ii": 8 digits, a dot and 2 digits, 11 characters in all.
    if (!split(datagram, &text, f) || !lower_hex(f[0], kIdHex) ||
        f[1].size() != kNumberHex + 1 + kIndexHex || f[1][kNumberHex] != '.' ||
        !lower_hex(f[1].substr(0, kNumberHex), kNumberHex) ||
        !lower_hex(f[1].substr(kNumberHex + 1), kIndexHex) || !lower_hex(f[2], kNumberHex))
        return false;
    // The mac covers f[1] as sent, dot included, plus the caller's binding, so a wrong binding
    // fails like a bad mac.
    const int by =
        verify("A" + text + "\n" + f[0] + "\n" + f[1] + "\n" + f[2] + "\n" + binding, f[3]);
    if (by == 0) return false;
    if (out == nullptr) return true;
    *out = Tagged();
    out->text = text;
    out->session = f[0];
    out->counter = hex_number(f[1].substr(0, kNumberHex));
    out->index = static_cast<unsigned>(hex_number(f[1].substr(kNumberHex + 1)));
    out->seq = hex_number(f[2]);
    out->rollover = by == 2;
    return true;
}

}  // namespace velto_sim
