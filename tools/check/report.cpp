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

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_at(const std::string &s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    }
    return n;
}

// A JSON string: quotes, backslashes and control characters escaped; bytes that are not
// UTF-8 (a QR code may carry anything) become U+FFFD.
std::string quoted(const std::string &s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
            ++i;
        } else if (std::size_t n = utf8_at(s, i)) {
            out.append(s, i, n);
            i += n;
        } else {
            out += "\\ufffd";
            ++i;
        }
    }
    return out + "\"";
}

}  // namespace

std::string printable(const std::string &s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = utf8_at(s, i);
        if (c < 0x20 || c == 0x7F || n == 0) {
            out += '?';
            ++i;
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

std::string json(const std::vector<Result> &results, const std::string &command,
                 const std::string &data_root, int exit_status) {
    std::string out = "{\"command\": " + quoted(command) + ", \"data_root\": " + quoted(data_root) +
                      ", \"exit_status\": " + std::to_string(exit_status) + ", \"results\": [";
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
