// Clock and text helpers: the library's time-text forms, compact-time readers, the
// host's address, upper-casing, the field splitter and per-day folders.

// The calendar conversions of this file run with a 64-bit time_t even on the 32-bit
// board, where time_t is otherwise 32 bits and ends in January 2038: compact times reach
// 2099. Only this file's internals see time_t (no exported signature or structure of
// this file carries one), so the rest of the library keeps the platform's layout.
// (Feature macros of the C library: their reserved names are the point.)
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64  // NOLINT(bugprone-reserved-identifier)
#endif
#ifndef _TIME_BITS
#define _TIME_BITS 64  // NOLINT(bugprone-reserved-identifier)
#endif
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "base/log_internal.h"
#include "velto/base.h"

namespace {

// Output buffers of the time forms hold at least 24 characters (the longest form, the
// detail display time, is 23 characters).
constexpr std::size_t kTimeOut = 24;

struct Now {
    std::tm tm;
    int ms;
};

// Reads the clock to the millisecond and converts it to the local calendar with the
// reentrant conversion, since the writer, watchdog and host threads stamp concurrently.
Now now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    Now n{};
    time_t secs = ts.tv_sec;
    localtime_r(&secs, &n.tm);
    n.ms = static_cast<int>(ts.tv_nsec / 1000000);
    return n;
}

// Integer value of the two characters at p (leading digits only, as atoi reads them).
int two_digits(const char *p) {
    char piece[3] = {p[0], p[0] != '\0' ? p[1] : '\0', '\0'};
    return std::atoi(piece);
}

// The six fields of a compact time: two-digit year (taken as 2000 + yy), month, day,
// hour, minute, second. Stops at the end of a short text; missing pieces read as 0.
struct Compact {
    int year, month, day, hour, minute, second;
};

Compact read_compact(const char *s) {
    int v[6] = {0, 0, 0, 0, 0, 0};
    std::size_t len = strnlen(s, 12);
    for (std::size_t i = 0; i < 6 && 2 * i < len; ++i) v[i] = two_digits(s + 2 * i);
    return Compact{2000 + v[0], v[1], v[2], v[3], v[4], v[5]};
}

static_assert(sizeof(time_t) >= 8, "compact times after 2038 need a 64-bit time_t");

long long compact_to_epoch(const char *compact) {
    Compact c = read_compact(compact);
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    tm.tm_isdst = -1;  // let the conversion decide
    return static_cast<long long>(std::mktime(&tm));
}

// The library's second counts are 32-bit ints; a value outside that range (a compact
// time after 2038-01-19 03:14:07 UTC) is held at the nearest end instead of wrapping
// round to a date in 1901, so that later stays later.
int clamp_to_int(long long v) {
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

// Compact time of a second count. A count beyond the calendar's reach (a year past
// what the C library can hold) gives an empty text and -1 instead of a made-up date.
int compact_of(long long secs, char *out) {
    time_t t = static_cast<time_t>(secs);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) {
        out[0] = '\0';
        return -1;
    }
    return std::snprintf(out, kTimeOut, "%02d%02d%02d%02d%02d%02d", tm.tm_year % 100, tm.tm_mon + 1,
                         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Runs argv without a shell (the path may hold any character) and waits for it.
void run_quiet(const char *const argv[]) {
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    if (pid > 0) {
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

}  // namespace

int get_currenttime(char *out) {
    Now n = now();
    return std::snprintf(out, kTimeOut, "%04d-%02d-%02d %02d:%02d:%02d", n.tm.tm_year + 1900,
                         n.tm.tm_mon + 1, n.tm.tm_mday, n.tm.tm_hour, n.tm.tm_min, n.tm.tm_sec);
}

int get_detail_currenttime(char *out) {
    Now n = now();
    return std::snprintf(out, kTimeOut, "%04d-%02d-%02d %02d:%02d:%02d.%03d", n.tm.tm_year + 1900,
                         n.tm.tm_mon + 1, n.tm.tm_mday, n.tm.tm_hour, n.tm.tm_min, n.tm.tm_sec,
                         n.ms);
}

char *get_time_hhmmss(char *out) {
    char detail[kTimeOut];
    get_detail_currenttime(detail);
    std::memcpy(out, detail + 11, 8);  // "hh:mm:ss" of "yyyy-mm-dd hh:mm:ss.mmm"
    out[8] = '\0';
    return out;
}

int get_currenttime_for_bcd(long t, char *out) {
    return compact_of(t, out);
}

int get_detail_currenttime_for_bcd(char *out) {
    Now n = now();
    return std::snprintf(out, kTimeOut, "%02d%02d%02d%02d%02d%02d%03d", n.tm.tm_year % 100,
                         n.tm.tm_mon + 1, n.tm.tm_mday, n.tm.tm_hour, n.tm.tm_min, n.tm.tm_sec,
                         n.ms);
}

char *get_time_yymmdd(char *out) {
    char compact[kTimeOut];
    get_detail_currenttime_for_bcd(compact);
    std::memcpy(out, compact, 6);
    out[6] = '\0';
    return out;
}

int convert_bcdtimestr(char *compact, char *out) {
    Compact c = read_compact(compact);
    // Field values of an unchecked text may be wide; 40 characters hold any of them.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                  c.minute, c.second);
    return std::snprintf(out, kTimeOut, "%s", buf);
}

int get_time_mins_long_value(char *compact) {
    return clamp_to_int(compact_to_epoch(compact));
}

int get_time_difference_secs(char *from, char *to) {
    // Taken between the full second counts, so that it stays exact when one of the
    // times lies beyond the 32-bit range.
    return clamp_to_int(compact_to_epoch(to) - compact_to_epoch(from));
}

int get_validtime(char *yyyymm, char *first, char *last) {
    char year_text[5] = {0};
    std::strncpy(year_text, yyyymm, 4);
    int year = std::atoi(year_text);
    int month = strnlen(yyyymm, 6) > 4 ? two_digits(yyyymm + 4) : 0;

    char start[32];
    std::snprintf(start, sizeof start, "%02d%02d01000000", year - 2000, month);
    int next_year = month == 12 ? year + 1 : year;
    int next_month = month == 12 ? 1 : month + 1;
    char next[32];
    std::snprintf(next, sizeof next, "%02d%02d01000000", next_year - 2000, next_month);

    // Through the full second counts: a month after 2038 must not come out as 1901,
    // and the second count does not fit the 32-bit long of the board.
    compact_of(compact_to_epoch(start), first);
    return compact_of(compact_to_epoch(next) - 1, last);
}

int get_weekdays(char *compact) {
    Compact c = read_compact(compact);
    int y = c.year, m = c.month, d = c.day;
    if (m == 1 || m == 2) {
        m += 12;
        y -= 1;
    }
    int j = y / 100, k = y % 100;
    // 69999 keeps the sum positive and, being one less than a multiple of 7, makes 0
    // mean Sunday.
    return (k + k / 4 + j / 4 - 2 * j + (26 * (m + 1)) / 10 + d + 69999) % 7;
}

int get_myip(char *out) {
    FILE *p = popen("hostname -I", "re");  // "e": not inherited by other started programs
    if (p == nullptr) return -1;
    char word[256];
    if (std::fscanf(p, "%255s", word) == 1) std::snprintf(out, sizeof word, "%s", word);
    return pclose(p);
}

char *Ucase(char *src, char *dst) {
    char buf[5000];  // 4999 characters + NUL
    std::snprintf(buf, sizeof buf, "%s", src);
    for (char *c = buf; *c != '\0'; ++c) {
        if (std::islower(static_cast<unsigned char>(*c))) {
            *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
        }
    }
    std::memcpy(dst, buf, std::strlen(buf) + 1);
    return dst;
}

int splitstr(char *src, int len, char delim, char skip1, char skip2, char skip3, char skip4,
             char *dst, int stride) {
    if (src == nullptr || dst == nullptr || stride <= 0) return 0;
    int field = 0, n = 0, quote = 1;
    char prev = '\0';
    auto close_field = [&]() {
        dst[field * stride + n] = '\0';
        ++field;
        n = 0;
    };
    for (int i = 0; i < len; ++i) {
        char c = src[i];
        // Several steps drop the character; they stay apart because their order decides
        // which one applies.
        // NOLINTNEXTLINE(bugprone-branch-clone)
        if (c == delim && prev == delim) {
            close_field();
            // NOLINTNEXTLINE(bugprone-branch-clone)
        } else if ((c == delim || c == '\t') && n == 0) {
            // delimiters and tabs before a field's first character are dropped
        } else if (c == '\'') {
            quote = -quote;
        } else if (c == skip1 || c == skip2 || c == skip3 || c == skip4 || c == '\t' || c == '\n' ||
                   c == '\r') {
            // dropped
        } else if (c == delim && quote == 1) {
            close_field();
        } else if (n < stride - 1) {
            // A field keeps at most stride - 1 characters so that it never runs into the
            // next one; longer fields are cut.
            dst[field * stride + n] = c;
            ++n;
        }
        prev = c;
    }
    if (n > 0) close_field();
    return field;
}

int check_file_exist(char *path) {
    struct stat st {};
    return stat(path, &st) == 0 ? 1 : 0;
}

void get_datecode_path_name(char *base, char *out) {
    char day[8];
    get_time_yymmdd(day);
    // Callers provide 300 characters, the library's path length.
    std::snprintf(out, 300, "%s/%s", base, day);
    if (check_file_exist(out) == 1) return;
    // Create the folder directly; a kiosk whose data root belongs to another user falls
    // back to sudo, as deployed.
    if (mkdir(out, 0755) == 0) {
        chmod(out, 0755);
    } else {
        const char *mk[] = {"sudo", "mkdir", out, nullptr};
        run_quiet(mk);
        const char *ch[] = {"sudo", "chmod", "755", out, nullptr};
        run_quiet(ch);
    }
    velto::write_logf("create folder %s\n", out);
}

// ---------------------------------------------------------------------------
// TCP client
// ---------------------------------------------------------------------------

int tcp_client_init(char *ipv4_text, unsigned int port, sockaddr_in *) {
    if (ipv4_text == nullptr) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port & 0xffffu));
    if (inet_pton(AF_INET, ipv4_text, &addr.sin_addr) != 1) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);  // nothing is left open on failure
        return -1;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return fd;
}

int tcp_send(int socket_fd, char *bytes, int length, sockaddr_in *) {
    if (bytes == nullptr || length < 0) return -1;
    return static_cast<int>(::send(socket_fd, bytes, static_cast<size_t>(length), MSG_NOSIGNAL));
}

int tcp_read(int socket_fd, char *dest) {
    std::memset(dest, 0, 256);
    ssize_t n = ::recv(socket_fd, dest, 255, 0);
    return n < 0 ? -1 : static_cast<int>(n);
}
