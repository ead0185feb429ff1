#include "velto_sim/cash_channel_key.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

namespace velto_sim {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool lower_hex(const std::string &s, std::size_t n) {
    if (s.size() != n) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string hex(const unsigned char *b, std::size_t n) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", b[i]);
        out += two;
    }
    return out;
}

std::string hex8(std::uint32_t v) {
    char t[9];
    std::snprintf(t, sizeof t, "%08x", static_cast<unsigned>(v));
    return t;
}

// The datagram split at its "$" into text and tag fields; false when it is no tagged
// datagram of the channel.
bool split(const std::string &datagram, std::string *text, std::string fields[4]) {
    std::string d = datagram;
    if (!d.empty() && d.back() == '\0') d.pop_back();
    if (d.find('\0') != std::string::npos) return false;
    const std::size_t dollar = d.find('$');
    if (dollar == std::string::npos) return false;
    *text = d.substr(0, dollar);
    std::string tag = d.substr(dollar + 1);
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        std::size_t semi = i < 3 ? tag.find(';', at) : tag.size();
        if (semi == std::string::npos) return false;
        fields[i] = tag.substr(at, semi - at);
        at = semi + 1;
    }
    return fields[0] == "k1" && lower_hex(fields[1], 16) && lower_hex(fields[3], 32);
}

}  // namespace

CashChannelKey::CashChannelKey(const std::string &key_hex) {
    if (key_hex.size() == 64) {
        valid_ = true;
        for (std::size_t i = 0; i < 32 && valid_; ++i) {
            int hi = hex_value(key_hex[2 * i]), lo = hex_value(key_hex[2 * i + 1]);
            if (hi < 0 || lo < 0) valid_ = false;
            key_[i] = static_cast<unsigned char>(hi * 16 + lo);
        }
    }
    unsigned char boot[8];
    if (RAND_bytes(boot, sizeof boot) != 1) valid_ = false;
    boot_ = hex(boot, sizeof boot);
}

std::string CashChannelKey::mac(const std::string &message) const {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key_, sizeof key_, reinterpret_cast<const unsigned char *>(message.data()),
         message.size(), md, &len);
    return hex(md, 16);
}

std::string CashChannelKey::request(const std::string &text, std::uint32_t counter) const {
    const std::string c = hex8(counter);
    return text + "$k1;" + boot_ + ";" + c + ";" + mac("R" + text + "\n" + boot_ + "\n" + c);
}

std::string CashChannelKey::answer(const std::string &text, const std::string &requester_boot,
                                   std::uint32_t counter, unsigned index) const {
    char field[16];
    std::snprintf(field, sizeof field, "%08x.%x", static_cast<unsigned>(counter), index & 0xFu);
    return text + "$k1;" + boot_ + ";" + field + ";" +
           mac("A" + text + "\n" + boot_ + "\n" + field + "\n" + requester_boot);
}

bool CashChannelKey::check_request(const std::string &datagram, Tagged *out) const {
    std::string text, f[4];
    if (!valid_ || !split(datagram, &text, f) || !lower_hex(f[2], 8)) return false;
    if (mac("R" + text + "\n" + f[1] + "\n" + f[2]) != f[3]) return false;
    out->text = text;
    out->boot = f[1];
    out->counter = static_cast<std::uint32_t>(std::stoul(f[2], nullptr, 16));
    out->index = 0;
    return true;
}

bool CashChannelKey::check_answer(const std::string &datagram, const std::string &requester_boot,
                                  Tagged *out) const {
    std::string text, f[4];
    if (!valid_ || !split(datagram, &text, f)) return false;
    if (f[2].size() != 10 || f[2][8] != '.' || !lower_hex(f[2].substr(0, 8), 8) ||
        hex_value(f[2][9]) < 0 || (f[2][9] >= 'A' && f[2][9] <= 'F'))
        return false;
    if (mac("A" + text + "\n" + f[1] + "\n" + f[2] + "\n" + requester_boot) != f[3]) return false;
    out->text = text;
    out->boot = f[1];
    out->counter = static_cast<std::uint32_t>(std::stoul(f[2].substr(0, 8), nullptr, 16));
    out->index = static_cast<unsigned>(hex_value(f[2][9]));
    return true;
}

}  // namespace velto_sim
