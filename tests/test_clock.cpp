// The clock's time forms and compact-time readers: layouts, second counts, months and
// weekdays, and compact times beyond 2038.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <regex>
#include <string>

#include "test_support.h"
#include "velto_api.h"

namespace {

// Fixed local time zone for the calendar cases (UTC+8, no daylight saving).
class ClockTest : public velto_test::DataRootTest {
  protected:
    void SetUp() override {
        setenv("TZ", "Asia/Taipei", 1);
        tzset();
    }
};

long epoch_of(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return static_cast<long>(mktime(&tm));
}

TEST_F(ClockTest, CurrentTimeFormsHaveTheirLayouts) {
    char a[24], b[24], c[24], d[24], e[24];
    EXPECT_EQ(get_currenttime(a), 19);
    EXPECT_EQ(get_detail_currenttime(b), 23);
    EXPECT_EQ(get_detail_currenttime_for_bcd(c), 15);
    get_time_hhmmss(d);
    get_time_yymmdd(e);
    EXPECT_TRUE(std::regex_match(a, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << a;
    EXPECT_TRUE(std::regex_match(b, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})"))) << b;
    EXPECT_TRUE(std::regex_match(c, std::regex(R"(\d{15})"))) << c;
    EXPECT_TRUE(std::regex_match(d, std::regex(R"(\d\d:\d\d:\d\d)"))) << d;
    EXPECT_TRUE(std::regex_match(e, std::regex(R"(\d{6})"))) << e;
    // The compact form is the display form without separators and century.
    EXPECT_EQ(std::string(c, 6),
              std::string(b + 2, 2) + std::string(b + 5, 2) + std::string(b + 8, 2));
}

TEST_F(ClockTest, CompactTimeOfASecondCount) {
    char out[24];
    EXPECT_EQ(get_currenttime_for_bcd(epoch_of(2026, 12, 6, 17, 25, 9), out), 12);
    EXPECT_STREQ(out, "261206172509");  // day 6 is zero-padded
    get_currenttime_for_bcd(epoch_of(2009, 1, 2, 3, 4, 5), out);
    EXPECT_STREQ(out, "090102030405");
    // A count whose year no calendar can hold (only a 64-bit long reaches one) is
    // refused rather than printed as some other date.
    if (sizeof(long) > 4) {
        EXPECT_EQ(get_currenttime_for_bcd(std::numeric_limits<long>::max(), out), -1);
        EXPECT_STREQ(out, "");
    }
}

TEST_F(ClockTest, CompactTimeReaders) {
    char out[24];
    char c1[] = "261206172509";
    EXPECT_EQ(convert_bcdtimestr(c1, out), 19);
    EXPECT_STREQ(out, "2026-12-06 17:25:09");
    EXPECT_EQ(get_time_mins_long_value(c1), epoch_of(2026, 12, 6, 17, 25, 9));

    char from[] = "261206172509", same[] = "261206172509", later[] = "261207172510";
    EXPECT_EQ(get_time_difference_secs(from, same), 0);
    EXPECT_EQ(get_time_difference_secs(from, later), 86401);
    EXPECT_EQ(get_time_difference_secs(later, from), -86401);

    // Round trip through the second count.
    char back[24];
    get_currenttime_for_bcd(get_time_mins_long_value(c1), back);
    EXPECT_STREQ(back, c1);

    // Unchecked text converts piecewise; nothing is read past a short text.
    char junk[] = "2a1x";
    EXPECT_EQ(convert_bcdtimestr(junk, out), 19);
    EXPECT_STREQ(out, "2002-01-00 00:00:00");
}

TEST_F(ClockTest, ValidTimeGivesTheMonthsFirstAndLastSecond) {
    struct Case {
        const char *month, *first, *last;
    } cases[] = {
        {"202612", "261201000000", "261231235959"},
        {"202402", "240201000000", "240229235959"},
        {"202502", "250201000000", "250228235959"},
        {"202604", "260401000000", "260430235959"},
    };
    for (const auto &c : cases) {
        char in[8], first[24], last[24];
        std::snprintf(in, sizeof in, "%s", c.month);
        EXPECT_EQ(get_validtime(in, first, last), 12);
        EXPECT_STREQ(first, c.first) << c.month;
        EXPECT_STREQ(last, c.last) << c.month;
    }
}

// Compact times reach 2099, past the end of a 32-bit second count (2038-01-19 03:14:07
// UTC, 11:14:07 in Taipei). On the 32-bit board time_t has that limit too; the readers
// must neither wrap round to 1901 nor fail there.
TEST_F(ClockTest, CompactTimesBeyond2038) {
    constexpr int kMax = std::numeric_limits<int>::max();
    struct Reading {
        const char *compact;
        int secs;
    } readings[] = {
        {"380119111406", kMax - 1},
        {"380119111407", kMax},
        {"380119111408", kMax},  // held at the end of the range, not wrapped negative
        {"991231235959", kMax},
    };
    for (const auto &r : readings) {
        char in[16];
        std::snprintf(in, sizeof in, "%s", r.compact);
        EXPECT_EQ(get_time_mins_long_value(in), r.secs) << r.compact;
    }

    struct Span {
        const char *from, *to;
        int secs;
    } spans[] = {
        {"380101000000", "400101000000", 730 * 86400},  // across the 2038 limit
        {"400101000000", "400301000000", 60 * 86400},   // wholly after it; 2040 is a leap year
        {"400301000000", "400101000000", -60 * 86400},
        {"000101000000", "990101000000", kMax},  // 99 years do not fit: held, not wrapped
    };
    for (const auto &s : spans) {
        char from[16], to[16];
        std::snprintf(from, sizeof from, "%s", s.from);
        std::snprintf(to, sizeof to, "%s", s.to);
        EXPECT_EQ(get_time_difference_secs(from, to), s.secs) << s.from << " -> " << s.to;
    }

    struct Month {
        const char *month, *first, *last;
    } months[] = {
        {"203801", "380101000000", "380131235959"},
        {"204002", "400201000000", "400229235959"},
        {"209911", "991101000000", "991130235959"},
    };
    for (const auto &m : months) {
        char in[8], first[24], last[24];
        std::snprintf(in, sizeof in, "%s", m.month);
        EXPECT_EQ(get_validtime(in, first, last), 12);
        EXPECT_STREQ(first, m.first) << m.month;
        EXPECT_STREQ(last, m.last) << m.month;
    }
}

TEST_F(ClockTest, Weekdays) {
    struct Case {
        const char *compact;
        int day;
    } cases[] = {{"261206172509", 0},
                 {"260101000000", 4},
                 {"240229000000", 4},
                 {"250301000000", 6},
                 {"261231235959", 4}};
    for (const auto &c : cases) {
        char in[16];
        std::snprintf(in, sizeof in, "%s", c.compact);
        EXPECT_EQ(get_weekdays(in), c.day) << c.compact;
    }
}

}  // namespace
