// Deployment settings: velto.conf under the data root, then the environment. See
// settings.h.
#include "base/settings.h"

#include <arpa/inet.h>
#include <iconv.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/paths.h"
#include "base/secret.h"

namespace velto {

namespace {

constexpr char kFile[] = "config/velto.conf";
constexpr unsigned kCashCommandPort = 3001;  // where a change peer listens unless told

// One line of the file: the longest value (256 characters of 4-byte UTF-8) with its name
// and blanks fits well within it.
constexpr std::size_t kLineSize = 2048;

// A setting's value checker: true when text is a value the setting takes, which it then
// stores into s.
using Parse = bool (*)(const char *text, Settings &s);

struct Spec {
    const char *name;
    Parse parse;
    const char *fault;  // what is wrong with a value parse refused
    bool secret;        // the value is never shown
};

// ---------------------------------------------------------------------------
// Value checkers
// ---------------------------------------------------------------------------

bool copy_text(char *out, std::size_t size, const char *text) {
    std::size_t n = std::strlen(text);
    if (n >= size) return false;
    std::memcpy(out, text, n + 1);
    return true;
}

// A dotted quad that names one host: not 0.0.0.0, not the broadcast address and not a
// multicast or reserved address (224.0.0.0 and above), so that kiosk traffic never goes
// to a whole LAN. Written into out in its canonical form.
bool host_address(const char *text, char out[kAddressText]) {
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    const in_addr_t h = ntohl(a.s_addr);
    if (h == 0 || (h >> 24) >= 224) return false;
    return inet_ntop(AF_INET, &a, out, kAddressText) != nullptr;
}

bool parse_apm_host(const char *text, Settings &s) {
    return host_address(text, s.apm_host);
}

bool parse_changeinfo_host(const char *text, Settings &s) {
    return host_address(text, s.changeinfo_host);
}

// Comma-separated dotted quads, at most kMaxAllowedSenders, none empty.
bool parse_allow(const char *text, Settings &s) {
    in_addr_t allowed[kMaxAllowedSenders];
    std::size_t count = 0;
    const char *p = text;
    for (;;) {
        const char *comma = std::strchr(p, ',');
        std::size_t len = comma != nullptr ? static_cast<std::size_t>(comma - p) : std::strlen(p);
        char host[INET_ADDRSTRLEN];
        in_addr a{};
        if (len == 0 || len >= sizeof host || count == kMaxAllowedSenders) return false;
        std::memcpy(host, p, len);
        host[len] = '\0';
        if (inet_pton(AF_INET, host, &a) != 1) return false;
        allowed[count++] = a.s_addr;
        if (comma == nullptr) break;
        p = comma + 1;
    }
    if (!copy_text(s.allow_text, sizeof s.allow_text, text)) return false;
    std::memcpy(s.allowed, allowed, sizeof allowed);
    s.allowed_count = count;
    return true;
}

// "a.b.c.d" or "a.b.c.d:port", port 1 to 65535.
bool parse_change_host(const char *text, Settings &s) {
    char host[INET_ADDRSTRLEN];
    unsigned port = kCashCommandPort;
    const char *colon = std::strchr(text, ':');
    std::size_t len = colon != nullptr ? static_cast<std::size_t>(colon - text) : std::strlen(text);
    if (len == 0 || len >= sizeof host) return false;
    std::memcpy(host, text, len);
    host[len] = '\0';
    if (colon != nullptr) {
        const char *digits = colon + 1;
        if (*digits < '0' || *digits > '9') return false;
        char *end = nullptr;
        errno = 0;
        unsigned long p = std::strtoul(digits, &end, 10);
        if (errno != 0 || *end != '\0' || p == 0 || p > 65535) return false;
        port = static_cast<unsigned>(p);
    }
    if (!host_address(host, s.change_host)) return false;
    s.change_port = port;
    return true;
}

bool parse_trace(const char *text, Settings &s) {
    if (std::strcmp(text, "on") == 0) {
        s.trace_on = true;
    } else if (std::strcmp(text, "off") == 0) {
        s.trace_on = false;
    } else {
        return false;
    }
    return true;
}

bool all_of(const char *text, std::size_t len, int (*pred)(int)) {
    if (std::strlen(text) != len) return false;
    for (std::size_t i = 0; i < len; ++i) {
        if (pred(static_cast<unsigned char>(text[i])) == 0) return false;
    }
    return true;
}

int is_digit(int c) {
    return c >= '0' && c <= '9';
}

int is_hex(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool parse_seller_id(const char *text, Settings &s) {
    return all_of(text, 8, is_digit) && copy_text(s.seller_id, sizeof s.seller_id, text);
}

bool parse_aes_key(const char *text, Settings &s) {
    return all_of(text, 32, is_hex) && copy_text(s.aes_key, sizeof s.aes_key, text);
}

int hex_digit(char c) {
    if (is_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// 64 hexadecimal digits into the 32 bytes of a channel key.
bool channel_key(const char *text, unsigned char (&out)[kChannelKeyBytes]) {
    if (!all_of(text, 2 * kChannelKeyBytes, is_hex)) return false;
    for (std::size_t i = 0; i < kChannelKeyBytes; ++i) {
        out[i] =
            static_cast<unsigned char>(hex_digit(text[2 * i]) * 16 + hex_digit(text[2 * i + 1]));
    }
    return true;
}

bool parse_apm_key(const char *text, Settings &s) {
    s.apm_key_set = channel_key(text, channel_keys().current);
    return s.apm_key_set;
}

bool parse_apm_key_rollover(const char *text, Settings &s) {
    s.apm_rollover_set = channel_key(text, channel_keys().rollover);
    return s.apm_rollover_set;
}

// Well-formed UTF-8 of 1 to max_chars characters without control characters (C0, DEL,
// C1): text that a printer or an XML reader takes as text, never as a command.
bool utf8_text(const char *text, std::size_t max_chars) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    std::size_t chars = 0;
    while (*p != 0) {
        unsigned c = *p;
        int extra = 0;
        unsigned min = 0;
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) return false;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            min = 0x80;
            c &= 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            min = 0x800;
            c &= 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            min = 0x10000;
            c &= 0x07;
        } else {
            return false;
        }
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;  // also stops at the NUL
            c = (c << 6) | (p[i] & 0x3Fu);
        }
        if (extra > 0 &&
            (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || (c >= 0x80 && c <= 0x9F))) {
            return false;
        }
        p += 1 + extra;
        ++chars;
    }
    return chars >= 1 && chars <= max_chars;
}

bool parse_seller_name(const char *text, Settings &s) {
    return utf8_text(text, 60) && copy_text(s.seller_name, sizeof s.seller_name, text);
}

bool parse_item(const char *text, Settings &s) {
    return utf8_text(text, 256) && copy_text(s.item, sizeof s.item, text);
}

// UTF-8 text converted to the Big5 bytes the printer prints, at most size - 1 of them.
bool to_big5(const char *text, char *out, std::size_t size) {
    if (!utf8_text(text, size)) return false;
    iconv_t cd = iconv_open("BIG5", "UTF-8");
    // (iconv_t)-1 is iconv_open's failure value.
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;  // NOLINT(performance-no-int-to-ptr)
    char buf[kSiteText + kMachineText];
    char *in = const_cast<char *>(text);
    std::size_t in_left = std::strlen(text);
    char *o = buf;
    std::size_t out_left = sizeof buf;
    const bool whole =
        iconv(cd, &in, &in_left, &o, &out_left) != static_cast<std::size_t>(-1) && in_left == 0;
    iconv_close(cd);
    const std::size_t n = sizeof buf - out_left;
    if (!whole || n == 0 || n >= size) return false;
    std::memcpy(out, buf, n);
    out[n] = '\0';
    return true;
}

bool parse_site(const char *text, Settings &s) {
    return to_big5(text, s.site, sizeof s.site);
}

bool parse_machine(const char *text, Settings &s) {
    return to_big5(text, s.machine, sizeof s.machine);
}

const Spec kSpecs[] = {
    {"VELTO_APM_HOST", parse_apm_host, "is not an IPv4 host address (a.b.c.d)", false},
    {"VELTO_APM_ALLOW", parse_allow, "is not a list of at most 16 IPv4 addresses", false},
    {"VELTO_APM_CHANGE_HOST", parse_change_host,
     "is not an IPv4 host address with an optional :port (1-65535)", false},
    {"VELTO_CHANGEINFO_HOST", parse_changeinfo_host, "is not an IPv4 host address (a.b.c.d)",
     false},
    {"VELTO_APM_KEY", parse_apm_key, "is not 64 hexadecimal digits", true},
    {"VELTO_APM_KEY_ROLLOVER", parse_apm_key_rollover, "is not 64 hexadecimal digits", true},
    {"VELTO_TRACE", parse_trace, "is neither on nor off", false},
    {"VELTO_INVOICE_SELLER_ID", parse_seller_id, "is not 8 digits", false},
    {"VELTO_INVOICE_SELLER_NAME", parse_seller_name,
     "is not 1 to 60 characters of UTF-8 text without control characters", false},
    {"VELTO_INVOICE_AES_KEY", parse_aes_key, "is not 32 hexadecimal digits", true},
    {"VELTO_INVOICE_SITE", parse_site, "is not 1 to 20 bytes of text printable in Big5", false},
    {"VELTO_INVOICE_MACHINE", parse_machine, "is not 1 to 12 bytes of text printable in Big5",
     false},
    {"VELTO_INVOICE_ITEM", parse_item,
     "is not 1 to 256 characters of UTF-8 text without control characters", false},
};
constexpr std::size_t kSpecCount = sizeof kSpecs / sizeof kSpecs[0];

void set_defaults(Settings &s) {
    std::memset(&s, 0, sizeof s);
    wipe(&channel_keys(), sizeof(ChannelKeys));
    // Both roles on one board unless the deployment says otherwise (the ports differ);
    // loopback is the only default that can never send kiosk traffic to a stranger.
    std::snprintf(s.apm_host, sizeof s.apm_host, "127.0.0.1");
    s.allowed[0] = htonl(INADDR_LOOPBACK);
    s.allowed_count = 1;
    s.change_port = kCashCommandPort;
    std::snprintf(s.changeinfo_host, sizeof s.changeinfo_host, "127.0.0.1");
    s.trace_on = true;
    std::snprintf(s.seller_id, sizeof s.seller_id, "12345678");
    std::snprintf(s.seller_name, sizeof s.seller_name, "Plover-Marlin");
    std::snprintf(s.aes_key, sizeof s.aes_key, "A41C9E07D3B85F2610E7C4A9B35D0F82");
    std::snprintf(s.site, sizeof s.site, "Velto");
    std::snprintf(s.machine, sizeof s.machine, "APM");
    std::snprintf(s.item, sizeof s.item, "Sweet Dessert");
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

__attribute__((format(printf, 3, 4))) bool fail(Settings &s, const char *where, const char *fmt,
                                                ...) {
    std::snprintf(s.error_where, sizeof s.error_where, "%s", where);
    va_list ap;
    va_start(ap, fmt);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    std::vsnprintf(s.error_what, sizeof s.error_what, fmt, ap);
    va_end(ap);
    return false;
}

// The value as an error shows it: at most 100 bytes, anything unprintable as '?', so
// that a stray control byte in a setting reaches neither the console nor the PMS.
void shown(const char *value, char *out, std::size_t size) {
    std::size_t n = 0;
    for (; n < 100 && n + 1 < size && value[n] != '\0'; ++n) {
        unsigned char c = static_cast<unsigned char>(value[n]);
        out[n] = (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
    }
    out[n] = '\0';
}

bool apply(Settings &s, const Spec &spec, const char *value, const char *where) {
    if (spec.parse(value, s)) return true;
    if (spec.secret) return fail(s, where, "%s %s (value not shown)", spec.name, spec.fault);
    char v[101];
    shown(value, v, sizeof v);
    return fail(s, where, "%s='%s' %s", spec.name, v, spec.fault);
}

const Spec *find_spec(const char *name) {
    for (const Spec &spec : kSpecs) {
        if (std::strcmp(spec.name, name) == 0) return &spec;
    }
    return nullptr;
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The text between the blanks at its ends (changes the buffer).
char *trim(char *text) {
    while (blank(*text)) ++text;
    std::size_t n = std::strlen(text);
    while (n > 0 && blank(text[n - 1])) text[--n] = '\0';
    return text;
}

bool name_text(const char *name) {
    if (*name == '\0') return false;
    for (; *name != '\0'; ++name) {
        char c = *name;
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_')) {
            return false;
        }
    }
    return true;
}

// Reads the settings file; a missing file leaves every default.
bool read_file(Settings &s) {
    char path[300];
    if (!data_path(path, sizeof path, kFile)) {
        return fail(s, "settings file", "the data root %.100s makes its path too long",
                    data_root());
    }
    FILE *f = std::fopen(path, "re");  // "e": not inherited by started programs
    if (f == nullptr) {
        if (errno == ENOENT) return true;
        return fail(s, path, "cannot be read: %s", std::strerror(errno));
    }
    int first_line[kSpecCount] = {};
    int key_line = 0;  // the last line that set a channel key
    char line[kLineSize];
    bool ok = true;
    for (int number = 1; ok && std::fgets(line, sizeof line, f) != nullptr; ++number) {
        char where[sizeof path + 24];
        std::snprintf(where, sizeof where, "%s line %d", path, number);
        if (std::strchr(line, '\n') == nullptr && !std::feof(f)) {
            ok = fail(s, where, "line longer than %zu characters", kLineSize - 2);
            break;
        }
        char *text = trim(line);
        if (*text == '\0' || *text == '#') continue;
        char *eq = std::strchr(text, '=');
        if (eq != nullptr) *eq = '\0';
        char *name = trim(text);
        if (eq == nullptr || !name_text(name)) {
            ok = fail(s, where, "not a NAME=value line");
            break;
        }
        char *value = trim(eq + 1);
        if (std::strcmp(name, "VELTO_DATA_ROOT") == 0) {
            ok = fail(s, where, "VELTO_DATA_ROOT is taken from the environment only");
            break;
        }
        const Spec *spec = find_spec(name);
        if (spec == nullptr) {
            ok = fail(s, where, "unknown setting %.64s", name);
            break;
        }
        int &seen = first_line[static_cast<std::size_t>(spec - kSpecs)];
        if (seen != 0) {
            ok = fail(s, where, "%s given twice (first on line %d)", spec->name, seen);
            break;
        }
        seen = number;
        if (*value != '\0') {
            ok = apply(s, *spec, value, where);
            if (spec->secret && spec->parse == parse_apm_key) key_line = number;
            if (spec->secret && spec->parse == parse_apm_key_rollover) key_line = number;
        }
    }
    wipe(line, sizeof line);  // it may have held a key
    // A file that holds the cash channel's key must be the owner's alone: anyone who
    // reads it can command the cash machine.
    struct stat st {};
    if (ok && key_line != 0 && fstat(fileno(f), &st) == 0 && (st.st_mode & 077) != 0) {
        ok = fail(s, path,
                  "%s holds the cash channel's key (line %d) but others may read it (mode %04o): "
                  "make it owner-only (chmod 600 %s)",
                  path, key_line, static_cast<unsigned>(st.st_mode & 07777), path);
    }
    (void)std::fclose(f);  // read-only: nothing to lose
    return ok;
}

// The environment overrides the file; an empty variable leaves the setting as it is.
bool read_environment(Settings &s) {
    for (const Spec &spec : kSpecs) {
        const char *value = std::getenv(spec.name);
        if (value == nullptr || value[0] == '\0') continue;
        if (!apply(s, spec, value, "environment")) return false;
    }
    return true;
}

Settings g_settings;
std::once_flag g_loaded;

void load() {
    std::call_once(g_loaded, [] {
        set_defaults(g_settings);
        if (read_file(g_settings)) (void)read_environment(g_settings);
    });
}

}  // namespace

const Settings &read_settings() {
    load();
    return g_settings;
}

bool trace_on() {
    load();
    // Settings in error: the console stays on, so that the error itself is seen.
    return g_settings.error_where[0] != '\0' || g_settings.trace_on;
}

}  // namespace velto
