// The clock's time forms: the library's time texts and the compact-time readers. (The
// monotonic clock that every wait and period is measured on is base/clock.h.)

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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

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
