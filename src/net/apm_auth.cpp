// The tags of the authenticated cash channel and the cash machine's record of the
// highest request counter taken from each kiosk process.
#include "net/apm_auth.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/log_internal.h"
#include "base/paths.h"
#include "base/settings.h"
#include "net/apm_internal.h"

namespace velto {

namespace {

constexpr std::size_t kMacBytes = 16;
constexpr std::size_t kKeyBytes = 32;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool lower_hex(const char *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f'))) return false;
    }
    return true;
}

std::uint32_t hex32(const char *p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 4) | static_cast<std::uint32_t>(hex_value(p[i]));
    return v;
}

struct Key {
    bool set = false;
    unsigned char bytes[kKeyBytes] = {};
};

const Key &key() {
    static Key k;
    static std::once_flag once;
    std::call_once(once, [] {
        const Settings &s = settings();
        if (s.error_what[0] != '\0' || s.apm_key[0] == '\0') return;
        for (std::size_t i = 0; i < kKeyBytes; ++i) {
            k.bytes[i] = static_cast<unsigned char>(hex_value(s.apm_key[2 * i]) * 16 +
                                                    hex_value(s.apm_key[2 * i + 1]));
        }
        k.set = true;
    });
    return k;
}

// mac = HMAC-SHA256(key, dir text "\n" boot "\n" counter_field ["\n" requester]),
// first 16 bytes, lower-case hex into out (33 bytes).
bool mac_hex(char dir, const char *text, std::size_t text_len, const char *boot,
             const char *counter_field, const char *requester, char *out) {
    const Key &k = key();
    if (!k.set) return false;
    // The longest message: direction, 100 bytes of text, the fields and separators.
    char msg[256];
    if (text_len > 120) return false;
    std::size_t n = 0;
    msg[n++] = dir;
    std::memcpy(msg + n, text, text_len);
    n += text_len;
    int w = std::snprintf(msg + n, sizeof msg - n, "\n%s\n%s%s%s", boot, counter_field,
                          requester != nullptr ? "\n" : "", requester != nullptr ? requester : "");
    if (w < 0 || static_cast<std::size_t>(w) >= sizeof msg - n) return false;
    n += static_cast<std::size_t>(w);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (HMAC(EVP_sha256(), k.bytes, static_cast<int>(kKeyBytes),
             reinterpret_cast<const unsigned char *>(msg), n, md, &md_len) == nullptr ||
        md_len < kMacBytes) {
        return false;
    }
    for (std::size_t i = 0; i < kMacBytes; ++i) std::snprintf(out + 2 * i, 3, "%02x", md[i]);
    return true;
}

std::atomic<std::uint32_t> g_counter{0};
std::atomic<unsigned long> g_refusals{0};
RateLimitedLog g_kiosk_refusals;
RateLimitedLog g_apm_refusals;

}  // namespace

bool apm_key_set() {
    return key().set;
}

const char *apm_boot_id() {
    static char id[kBootIdHex + 1];
    static std::once_flag once;
    std::call_once(once, [] {
        unsigned char b[8] = {};
        if (RAND_bytes(b, sizeof b) != 1) {
            // No randomness from OpenSSL: the kernel's is the same source.
            int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ssize_t r = read(fd, b, sizeof b);
                (void)r;
                close(fd);
            }
        }
        for (std::size_t i = 0; i < sizeof b; ++i) std::snprintf(id + 2 * i, 3, "%02x", b[i]);
    });
    return id;
}

std::uint32_t apm_next_request_counter() {
    (void)apm_boot_id();
    return ++g_counter;
}

bool apm_has_tag(const char *after_dollar) {
    return std::strncmp(after_dollar, "k1;", 3) == 0;
}

bool apm_tag_request(const char *text, std::size_t text_len, std::uint32_t counter, char *out,
                     std::size_t size) {
    char field[9];
    std::snprintf(field, sizeof field, "%08x", counter);
    char mac[2 * kMacBytes + 1];
    if (size < kRequestTagLen + 1 ||
        !mac_hex('R', text, text_len, apm_boot_id(), field, nullptr, mac)) {
        return false;
    }
    std::snprintf(out, size, "k1;%s;%s;%s", apm_boot_id(), field, mac);
    return true;
}

bool apm_tag_answer(const char *text, std::size_t text_len, const char *requester_boot,
                    std::uint32_t counter, unsigned index, char *out, std::size_t size) {
    if (index > kMaxAnswerIndex) return false;
    char field[11];
    std::snprintf(field, sizeof field, "%08x.%x", counter, index);
    char mac[2 * kMacBytes + 1];
    if (size < kAnswerTagLen + 1 ||
        !mac_hex('A', text, text_len, apm_boot_id(), field, requester_boot, mac)) {
        return false;
    }
    std::snprintf(out, size, "k1;%s;%s;%s", apm_boot_id(), field, mac);
    return true;
}

namespace {

// Checks "k1;<boot>;<field>;<mac>" where field has field_len characters; the field is
// checked by the caller.
TagCheck check_tag(char dir, const char *text, std::size_t text_len, const char *tag,
                   std::size_t field_len, const char *requester, char *boot, char *field) {
    if (!apm_has_tag(tag)) return TagCheck::kNoTag;
    const std::size_t want = 3 + kBootIdHex + 1 + field_len + 1 + 2 * kMacBytes;
    if (std::strlen(tag) != want) return TagCheck::kMalformed;
    const char *b = tag + 3;
    const char *f = b + kBootIdHex + 1;
    const char *m = f + field_len + 1;
    if (b[kBootIdHex] != ';' || f[field_len] != ';' || !lower_hex(b, kBootIdHex) ||
        !lower_hex(m, 2 * kMacBytes)) {
        return TagCheck::kMalformed;
    }
    std::memcpy(boot, b, kBootIdHex);
    boot[kBootIdHex] = '\0';
    std::memcpy(field, f, field_len);
    field[field_len] = '\0';
    if (!lower_hex(field, 8)) return TagCheck::kMalformed;
    char expected[2 * kMacBytes + 1];
    if (!mac_hex(dir, text, text_len, boot, field, requester, expected)) return TagCheck::kBadMac;
    if (CRYPTO_memcmp(expected, m, 2 * kMacBytes) != 0) return TagCheck::kBadMac;
    return TagCheck::kOk;
}

}  // namespace

TagCheck apm_check_request(const char *text, std::size_t text_len, const char *tag,
                           RequestTag *out) {
    char boot[kBootIdHex + 1];
    char field[9];
    TagCheck c = check_tag('R', text, text_len, tag, 8, nullptr, boot, field);
    if (c != TagCheck::kOk) return c;
    std::memcpy(out->boot, boot, sizeof boot);
    out->counter = hex32(field);
    if (out->counter == 0) return TagCheck::kMalformed;
    return TagCheck::kOk;
}

TagCheck apm_check_answer(const char *text, std::size_t text_len, const char *tag, AnswerTag *out) {
    char boot[kBootIdHex + 1];
    char field[11];
    TagCheck c = check_tag('A', text, text_len, tag, 10, apm_boot_id(), boot, field);
    if (c == TagCheck::kOk &&
        (field[8] != '.' || hex_value(field[9]) < 0 || (field[9] >= 'A' && field[9] <= 'F'))) {
        return TagCheck::kMalformed;
    }
    if (c != TagCheck::kOk) return c;
    std::memcpy(out->boot, boot, sizeof boot);
    out->counter = hex32(field);
    out->index = static_cast<unsigned>(hex_value(field[9]));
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

// ---------------------------------------------------------------------------
// The highest request counter per kiosk boot id, kept across restarts.
// ---------------------------------------------------------------------------

namespace {

constexpr std::size_t kMaxBoots = 64;
struct BootCounter {
    char boot[kBootIdHex + 1];
    std::uint32_t counter;
    unsigned long used;  // larger: used more recently
};
std::array<BootCounter, kMaxBoots> g_boots{};
std::size_t g_boot_count = 0;
unsigned long g_use = 0;
bool g_loaded = false;
std::mutex g_boots_mutex;

constexpr char kCounters[] = "apm/request-counters";

void load_counters() {
    g_loaded = true;
    char path[300];
    if (!data_path(path, sizeof path, kCounters)) return;
    FILE *f = std::fopen(path, "re");
    if (f == nullptr) return;
    char line[64];
    while (g_boot_count < kMaxBoots && std::fgets(line, sizeof line, f) != nullptr) {
        // "<boot id> <counter>" in the order of use, oldest first.
        if (std::strlen(line) != kBootIdHex + 1 + 8 + 1 || line[kBootIdHex] != ' ' ||
            !lower_hex(line, kBootIdHex) || !lower_hex(line + kBootIdHex + 1, 8)) {
            write_logf("ruva_process_shared_apm: %s: skipped a malformed line\n", path);
            continue;
        }
        BootCounter &b = g_boots[g_boot_count++];
        std::memcpy(b.boot, line, kBootIdHex);
        b.boot[kBootIdHex] = '\0';
        b.counter = hex32(line + kBootIdHex + 1);
        b.used = ++g_use;
    }
    (void)std::fclose(f);
}

// Writes the record through a temporary file and a rename, so that a crash or a full
// disk leaves the previous record whole.
bool save_counters() {
    char dir[300];
    char path[300];
    char tmp[320];
    if (!data_path(dir, sizeof dir, "apm") || !data_path(path, sizeof path, kCounters)) {
        return false;
    }
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) return false;
    std::snprintf(tmp, sizeof tmp, "%s.tmp", path);
    FILE *f = std::fopen(tmp, "we");
    if (f == nullptr) return false;
    // Oldest first, so that the order of use survives a restart.
    std::array<const BootCounter *, kMaxBoots> order{};
    for (std::size_t i = 0; i < g_boot_count; ++i) order[i] = &g_boots[i];
    std::sort(order.begin(), order.begin() + static_cast<long>(g_boot_count),
              [](const BootCounter *a, const BootCounter *b) { return a->used < b->used; });
    bool ok = true;
    for (std::size_t i = 0; i < g_boot_count; ++i) {
        if (std::fprintf(f, "%s %08x\n", order[i]->boot, order[i]->counter) < 0) ok = false;
    }
    if (std::fflush(f) != 0 || fsync(fileno(f)) != 0) ok = false;
    if (std::fclose(f) != 0) ok = false;
    if (ok && std::rename(tmp, path) != 0) ok = false;
    if (!ok) (void)std::remove(tmp);
    return ok;
}

}  // namespace

bool apm_take_request_counter(const char *boot, std::uint32_t counter, const char **why) {
    std::lock_guard<std::mutex> lock(g_boots_mutex);
    if (!g_loaded) load_counters();
    BootCounter *slot = nullptr;
    for (std::size_t i = 0; i < g_boot_count; ++i) {
        if (std::strcmp(g_boots[i].boot, boot) == 0) slot = &g_boots[i];
    }
    if (slot != nullptr && counter <= slot->counter) {
        *why = "replayed or out of order (counter not above the last one taken)";
        return false;
    }
    BootCounter before{};
    bool added = false;
    std::size_t evicted = kMaxBoots;
    if (slot == nullptr) {
        if (g_boot_count < kMaxBoots) {
            slot = &g_boots[g_boot_count++];
            added = true;
        } else {
            evicted = 0;
            for (std::size_t i = 1; i < kMaxBoots; ++i) {
                if (g_boots[i].used < g_boots[evicted].used) evicted = i;
            }
            slot = &g_boots[evicted];
        }
        before = *slot;
        std::snprintf(slot->boot, sizeof slot->boot, "%s", boot);
    } else {
        before = *slot;
    }
    slot->counter = counter;
    slot->used = ++g_use;
    if (!save_counters()) {
        // Not recorded: a replay after a restart could not be told apart, so the
        // request is not served.
        if (added) {
            --g_boot_count;
        } else {
            *slot = before;
        }
        *why = "its counter could not be recorded under the data root";
        return false;
    }
    return true;
}

}  // namespace velto
