// The check's results as a table for the technician and as one JSON document for remote
// monitoring; both carry the same rows.
#include <cstdio>
#include <string>

#include "check.h"

namespace velto_check {

namespace {

// Length of a UTF-8 text in characters (continuation bytes do not count).
std::size_t width(const std::string &s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string pad(const std::string &s, std::size_t w) {
    std::size_t n = width(s);
    return n >= w ? s : s + std::string(w - n, ' ');
}

std::string seconds(long long ms) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f s", static_cast<double>(ms) / 1000.0);
    return b;
}

// The UTF-8 sequence at s[i]: its length when it is well-formed, else 0 with `bad` set to
// the bytes one U+FFFD stands for. Well-formed means the shortest form of a code point
// up to U+10FFFF that is not a UTF-16 surrogate, as strict decoders (and JSON parsers)
// require; an overlong "/" (C0 AF), a surrogate half (ED A0 80) or a code point beyond
// U+10FFFF (F4 90 80 80) is not. An ill-formed sequence is replaced as far as it could
// have been the start of a well-formed one (at least its first byte), as common decoders
// do.
std::size_t utf8_at(const std::string &s, std::size_t i, std::size_t *bad) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;                   // the sequence's length as its first byte announces it
    unsigned char lo = 0x80, hi = 0xBF;  // the range of its second byte
    if (c < 0x80) {
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;  // below: overlong
        if (c == 0xED) hi = 0x9F;  // above: surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;  // below: overlong
        if (c == 0xF4) hi = 0x8F;  // above: beyond U+10FFFF
    }
    std::size_t k = 1;
    for (; k < n && i + k < s.size(); ++k) {
        const unsigned char b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
    }
    if (n != 0 && k == n) return n;
    *bad = k;
    return 0;
}

// A JSON string: quotes, backslashes and control characters escaped; what is not UTF-8
// (a QR code may carry anything) becomes U+FFFD, so that the document is UTF-8 throughout.
std::string quoted(const std::string &s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t bad = 0;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
            ++i;
        } else if (std::size_t n = utf8_at(s, i, &bad)) {
            out.append(s, i, n);
            i += n;
        } else {
            out += "\\ufffd";
            i += bad;
        }
    }
    return out + "\"";
}

}  // namespace

std::string printable(const std::string &s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t bad = 1;
        std::size_t n = c < 0x20 || c == 0x7F ? 0 : utf8_at(s, i, &bad);
        if (n == 0) {
            out += '?';
            i += bad;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

std::string table(const std::vector<Result> &results) {
    const char *heads[] = {"DEVICE", "LINE", "RESULT", "TIME"};
    std::size_t w[4] = {6, 4, 7, 6};
    for (const Result &r : results) {
        w[0] = std::max(w[0], width(r.name));
        w[1] = std::max(w[1], width(printable(r.line)));
    }
    std::string out = pad(heads[0], w[0]) + "  " + pad(heads[1], w[1]) + "  " +
                      pad(heads[2], w[2]) + "  " + pad(heads[3], w[3]) + "  WHAT IT SAW\n";
    for (const Result &r : results) {
        out += pad(r.name, w[0]) + "  " + pad(printable(r.line), w[1]) + "  " +
               pad(outcome_word(r.outcome), w[2]) + "  " +
               pad(r.outcome == Outcome::Skipped ? "-" : seconds(r.ms), w[3]) + "  " +
               printable(r.detail) + "\n";
    }
    return out;
}

std::string json(const std::vector<Result> &results, const RunInfo &info) {
    std::string out = "{\"command\": " + quoted(info.command) + ", \"time\": " + quoted(info.time) +
                      ", \"host\": " + quoted(info.host) +
                      ", \"kiosk_id\": " + quoted(info.kiosk_id) +
                      ", \"library_version\": " + quoted(info.library_version) +
                      ", \"tool_version\": " + quoted(info.tool_version) +
                      ", \"data_root\": " + quoted(info.data_root) +
                      ", \"exit_status\": " + std::to_string(info.exit_status) + ", \"results\": [";
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Result &r = results[i];
        out += i == 0 ? "\n  " : ",\n  ";
        out += "{\"device\": " + quoted(r.device) + ", \"name\": " + quoted(r.name) +
               ", \"line\": " + quoted(r.line) +
               ", \"result\": " + quoted(outcome_word(r.outcome)) +
               ", \"ms\": " + std::to_string(r.ms) + ", \"detail\": " + quoted(r.detail);
        for (const Result::Field &f : r.fields) {
            out += ", " + quoted(f.name) + ": " + (f.is_number ? f.value : quoted(f.value));
        }
        out += "}";
    }
    return out + "\n]}\n";
}

}  // namespace velto_check
