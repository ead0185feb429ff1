// Reports to the parking management system: exact datagrams (text and its NUL) as the
// PMS listener on 127.0.0.1:3001 receives them, their log lines, and the watchdog's
// 5-second cadence.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/pms_listener.h"

namespace {

using namespace std::chrono_literals;

// The main role's endpoint with a PMS listening where it sends.
class PmsReports : public velto_test::DataRootTest {
  protected:
    void SetUp() override {
        ASSERT_EQ(init_udp(), 1);
        std::snprintf(myip, sizeof myip, "%s", "192.0.2.7");
    }

    // The one datagram expected next; fails the test when none arrives.
    std::string next_datagram() {
        std::size_t want = seen_ + 1;
        if (!pms.wait_count(want, 2s)) return "<no datagram>";
        return pms.received()[seen_++].bytes;
    }

    velto_sim::PmsListener pms;
    std::size_t seen_ = 0;
};

std::string with_nul(const std::string &text) {
    return text + std::string(1, '\0');
}

TEST_F(PmsReports, CounterReportsAreSentAndLoggedExactly) {
    struct Row {
        std::function<int()> send;
        std::string report;
        std::string log_name;
    };
    const Row rows[] = {
        {[] { return send_pms_receipt_count(5); },
         "{'flag':'receiptcounter','receipt':'5','ip':'192.0.2.7'}", "send_pms_receipt_count"},
        {[] { return send_pms_hopper_count(3, 0, 12, 7); },
         "{'flag':'hoppercounter','h50':'3','h10':'0','h5':'12','h1':'7','ip':'192.0.2.7'}",
         "send_pms_hopper_count"},
        {[] { return send_pms_hopper_count(-1, 0, 0, 2147483647); },
         "{'flag':'hoppercounter','h50':'-1','h10':'0','h5':'0','h1':'2147483647','ip':'192.0.2."
         "7'}",
         "send_pms_hopper_count"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(row.send(), static_cast<int>(row.report.size()) + 1);
        EXPECT_EQ(next_datagram(), with_nul(row.report));
        EXPECT_TRUE(velto_test::logged("[M]: " + row.log_name + "(RAW): " + row.report + "\n"))
            << row.report;
    }
}

TEST_F(PmsReports, PaymentReportNamesTheStationTimeAndAddress) {
    int sent = send_pms_payment();
    std::string d = next_datagram();
    EXPECT_EQ(sent, static_cast<int>(d.size()));
    EXPECT_TRUE(std::regex_match(
        d, std::regex("\\{'flag':'payment','station_name':'APM','time':'\\d{4}-\\d\\d-\\d\\d "
                      "\\d\\d:\\d\\d:\\d\\d','ip':'192\\.0\\.2\\.7'\\}\\0")))
        << d;
    EXPECT_TRUE(
        velto_test::logged("[M]: send_pms_payment(RAW): " + d.substr(0, d.size() - 1) + "\n"));
}

// The message report drops the caller's last character (its newline) in the caller's
// own buffer, passes apostrophes as they are, and keeps a long text within the report.
TEST_F(PmsReports, MessageReportCarriesTheShortenedText) {
    struct Row {
        std::string text;
        std::string field;  // the messages field expected
    };
    const std::string long_text(2000, 'w');
    const Row rows[] = {
        {"printer_init: error\n", "printer_init: error"},
        {"coin jam at hopper 'NT$10'\n", "coin jam at hopper 'NT$10'"},
        {"", ""},
        {long_text + "\n", std::string(913, 'w')},
    };
    const std::regex shape(
        "\\{'flag':'message','station_name':'apm','time':'(\\d{4}-\\d\\d-\\d\\d "
        "\\d\\d:\\d\\d:\\d\\d\\.\\d{3})','messages':'([^]*)'\\}");
    for (const Row &row : rows) {
        std::vector<char> buffer(row.text.begin(), row.text.end());
        buffer.push_back('\0');
        int sent = send_pms_message(buffer.data());
        std::string d = next_datagram();
        ASSERT_FALSE(d.empty());
        EXPECT_EQ(d.back(), '\0');
        EXPECT_EQ(sent, static_cast<int>(d.size()));
        EXPECT_LE(d.size(), 1000u);
        std::string report = d.substr(0, d.size() - 1);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(report, m, shape)) << report.substr(0, 120);
        EXPECT_EQ(m[2].str(), row.field);
        if (!row.text.empty()) {
            EXPECT_EQ(std::string(buffer.data()), row.text.substr(0, row.text.size() - 1));
        }
        EXPECT_TRUE(velto_test::logged("[M]: send_pms_message(RAW): " + report + "\n"));
    }
    EXPECT_EQ(send_pms_message(nullptr), -1);
}

// The first blank-separated word of the deployed disk-usage command for this root.
std::string df_usage(const std::string &root) {
    std::string cmd = "df -l -H '" + root + "' 2>/dev/null | tail -1 | awk '{print $5}'";
    FILE *p = popen(cmd.c_str(), "r");
    char word[64] = "";
    if (p != nullptr) {
        if (std::fscanf(p, "%63s", word) != 1) word[0] = '\0';
        pclose(p);
    }
    return word;
}

std::string usage_field(const std::string &datagram) {
    std::smatch m;
    static const std::regex shape(
        "\\{'flag':'watchdog','station_name':'APM','time':'\\d\\d:\\d\\d:\\d\\d','usage':'([^']*)'"
        "\\}");
    std::string text = datagram.substr(0, datagram.find('\0'));
    return std::regex_match(text, m, shape) ? m[1].str() : "<malformed " + text + ">";
}

// -1 asks for a report at once; after it the global holds the wall-clock second of the
// report, for a host to read. The period runs on the monotonic clock, whatever the
// global holds: a last report that looks 5 s or an hour old to the wall clock (it
// stepped forward) brings nothing forward, one that looks an hour ahead (it stepped
// back) holds nothing back.
TEST_F(PmsReports, WatchdogPeriodRunsOnTheMonotonicClock) {
    prev_watchdog_pms_sent_time = -1;
    const int wall = static_cast<int>(std::time(nullptr));
    auto first_at = std::chrono::steady_clock::now();
    EXPECT_GT(send_pms_watchdog(5), 0);
    std::string first = next_datagram();
    EXPECT_EQ(first.back(), '\0');
    EXPECT_EQ(usage_field(first), df_usage(root.path()));
    EXPECT_TRUE(std::regex_search(df_usage(root.path()), std::regex("^\\d+%$")));
    pthread_mutex_lock(&log_mutex);
    for (const auto &line : log_data) EXPECT_EQ(line.find("'watchdog'"), std::string::npos);
    pthread_mutex_unlock(&log_mutex);
    EXPECT_GE(prev_watchdog_pms_sent_time, wall);
    EXPECT_LE(prev_watchdog_pms_sent_time, wall + 1);

    for (int stored : {wall - 4, wall - 5, wall - 3600}) {
        prev_watchdog_pms_sent_time = stored;
        EXPECT_EQ(send_pms_watchdog(5), 0) << wall - stored << " s back";
        EXPECT_EQ(prev_watchdog_pms_sent_time, stored);
    }
    // With a 1 s period the next report goes out when the monotonic second moves on.
    prev_watchdog_pms_sent_time = wall + 3600;
    EXPECT_TRUE(velto_test::wait_until([] { return send_pms_watchdog(1) > 0; }, 2500ms));
    EXPECT_LT(velto_test::ms_since(first_at), velto_test::upper_ms(1200));
    next_datagram();

    prev_watchdog_pms_sent_time = -1;
    EXPECT_GT(send_pms_watchdog(5), 0);
    next_datagram();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pms.count(), 3u);
}

// The usage comes from the data root's file system, whatever characters its path holds.
TEST_F(PmsReports, WatchdogUsageForAnOddlyNamedDataRoot) {
    std::string odd = root.path() + "/it's a root; echo 99%";
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    setenv("VELTO_DATA_ROOT", odd.c_str(), 1);
    prev_watchdog_pms_sent_time = -1;
    send_pms_watchdog(5);
    std::string usage = usage_field(next_datagram());
    setenv("VELTO_DATA_ROOT", root.path().c_str(), 1);
    EXPECT_EQ(usage, df_usage(root.path()));
    rmdir(odd.c_str());
}

// The usage word costs the kiosk board no process: wrappers of the tools of the
// deployed command on PATH record any of them that ran.
TEST_F(PmsReports, WatchdogReportStartsNoProcess) {
    std::string bin = root.file("bin");
    std::string record = root.file("ran.txt");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    for (const char *tool : {"sh", "df", "tail", "awk"}) {
        FILE *which = popen((std::string("command -v ") + tool).c_str(), "r");
        char real[512] = "";
        if (which != nullptr) {
            if (std::fgets(real, sizeof real, which) == nullptr) real[0] = '\0';
            pclose(which);
        }
        real[std::strcspn(real, "\n")] = '\0';
        if (real[0] == '\0') continue;
        std::string wrapper = bin + "/" + tool;
        FILE *f = std::fopen(wrapper.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "#!/bin/sh\necho %s >> '%s'\nexec %s \"$@\"\n", tool, record.c_str(), real);
        std::fclose(f);
        ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
    }
    std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    setenv("PATH", (bin + ":" + saved).c_str(), 1);
    prev_watchdog_pms_sent_time = -1;
    send_pms_watchdog(5);
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(usage_field(next_datagram()), df_usage(root.path()));
    EXPECT_EQ(velto_test::read_file(record), "");
}

// The usage word equals the deployed command's word on file systems of several sizes and
// fill levels: tmpfs mounts made in a mount namespace of this test's own (a child
// process, so the suite's mounts stay as they are), the data root's own file system
// (with blocks kept for root where it has them), a tmpfs without a size (no blocks: "-")
// and a root that does not exist (nothing). Needs root for the mounts.
TEST_F(PmsReports, WatchdogUsageEqualsDfOnSeveralFileSystems) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting test file systems needs root";
    struct Case {
        const char *options;  // tmpfs mount options, or "" for no mount
        long long fill;       // bytes written into it; -1: until it is full
    };
    const Case cases[] = {
        {"size=1m", 0},       {"size=8k", 4096}, {"size=3m", 1},   {"size=10m", 3333333},
        {"size=7m", 6500000}, {"size=1m", -1},   {"size=0", 4096}, {"", 0},
    };
    int words[2];
    ASSERT_EQ(pipe(words), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // One line per case: the deployed command's word, then the case's report is sent.
        close(words[0]);
        FILE *out = fdopen(words[1], "w");
        if (out == nullptr || unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(2);
        }
        int n = 0;
        for (const Case &c : cases) {
            std::string dir = root.path();
            if (c.options[0] != '\0') {
                dir = root.file("fs" + std::to_string(n++));
                if (mkdir(dir.c_str(), 0755) != 0 ||
                    mount("tmpfs", dir.c_str(), "tmpfs", 0, c.options) != 0) {
                    _exit(3);
                }
                FILE *f = std::fopen((dir + "/fill").c_str(), "w");
                if (f == nullptr) _exit(4);
                static char block[4096];
                long long left = c.fill < 0 ? (1LL << 40) : c.fill;
                while (left > 0) {
                    std::size_t chunk = static_cast<std::size_t>(
                        std::min<long long>(left, static_cast<long long>(sizeof block)));
                    if (std::fwrite(block, 1, chunk, f) != chunk) break;
                    left -= static_cast<long long>(chunk);
                }
                std::fclose(f);
            }
            setenv("VELTO_DATA_ROOT", dir.c_str(), 1);
            std::fprintf(out, "%s %s\n", c.options, df_usage(dir).c_str());
            std::fflush(out);
            prev_watchdog_pms_sent_time = -1;
            send_pms_watchdog(5);
        }
        setenv("VELTO_DATA_ROOT", (root.path() + "/missing").c_str(), 1);
        std::fprintf(out, "missing %s\n", df_usage(root.path() + "/missing").c_str());
        prev_watchdog_pms_sent_time = -1;
        send_pms_watchdog(5);
        std::fclose(out);
        _exit(0);
    }
    close(words[1]);
    std::string text;
    char buf[512];
    ssize_t got;
    while ((got = read(words[0], buf, sizeof buf)) > 0) text.append(buf, got);
    close(words[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> seen;
    while (std::getline(lines, line)) {
        std::string expected = line.substr(line.find(' ') + 1);
        seen.push_back(expected);
        EXPECT_EQ(usage_field(next_datagram()), expected) << "tmpfs " << line;
    }
    ASSERT_EQ(seen.size(), std::size(cases) + 1);
    // The table reaches the interesting words: empty, half, rounded up, full, none.
    EXPECT_EQ(seen[0], "0%");
    EXPECT_EQ(seen[1], "50%");
    EXPECT_EQ(seen[2], "1%");
    EXPECT_EQ(seen[5], "100%");
    EXPECT_EQ(seen[6], "-");
    EXPECT_EQ(seen.back(), "");
}

// Real time, once: the thread's first report goes out at once, the next one when the
// whole-second monotonic clock has moved on by 5, noticed within one 50 ms tick.
TEST_F(PmsReports, WatchdogThreadReportsEveryFiveSeconds) {
    prev_watchdog_pms_sent_time = -1;
    auto start = std::chrono::steady_clock::now();
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, watchdog_task, nullptr), 0);
    pthread_detach(thread);

    ASSERT_TRUE(pms.wait_count(2, 7s));
    auto reports = pms.with_flag("watchdog");
    ASSERT_EQ(reports.size(), 2u);
    auto ms = [](auto d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    EXPECT_LT(ms(reports[0].at - start), velto_test::upper_ms(1000));
    long long gap = ms(reports[1].at - reports[0].at);
    EXPECT_GT(gap, 4000);
    EXPECT_LT(gap, 5400);
    // Sent in the first ticks after the monotonic second changed (the steady clock is
    // CLOCK_MONOTONIC).
    long long into_second = ms(reports[1].at.time_since_epoch()) % 1000;
    EXPECT_LT(into_second, 400);
    EXPECT_TRUE(velto_test::logged("[U], watchdog_task Ok\n"));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(pms.count(), 2u);
}

// The watchdog starts before the UDP endpoint is set up (the start-up order): it sends
// nothing through the unset socket, and its first report goes out as soon as the
// endpoint is ready instead of a period later.
TEST(Watchdog, WaitsForTheEndpointThenReportsAtOnce) {
    velto_sim::DataRoot root;
    velto_sim::PmsListener pms;
    prev_watchdog_pms_sent_time = -1;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, watchdog_task, nullptr), 0);
    pthread_detach(thread);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(pms.count(), 0u);
    auto ready = std::chrono::steady_clock::now();
    ASSERT_EQ(init_udp(), 1);
    ASSERT_TRUE(pms.wait_count(1, 2s));
    EXPECT_LT(velto_test::ms_since(ready), velto_test::upper_ms(500));
    EXPECT_EQ(pms.with_flag("watchdog").size(), 1u);
}

// In a child started by SteppedClockChild("watchdog"): the main role's endpoint and its
// watchdog thread, until the test ends the process.
class WatchdogChild : public ::testing::Environment {
  public:
    void SetUp() override {
        if (velto_test::child_job() != "watchdog") return;
        if (init_udp() != 1) _exit(3);
        pthread_t thread;
        if (pthread_create(&thread, nullptr, watchdog_task, nullptr) != 0) _exit(4);
        for (;;) pause();
    }
};
::testing::Environment *const watchdog_child =
    ::testing::AddGlobalTestEnvironment(new WatchdogChild);

// The "hh:mm:ss" of a watchdog report, in seconds of the day.
int report_seconds(const velto_sim::Datagram &d) {
    std::smatch m;
    static const std::regex time("'time':'(\\d\\d):(\\d\\d):(\\d\\d)'");
    const std::string text = d.text();
    if (!std::regex_search(text, m, time)) return -1;
    return std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]);
}

// Seconds between the report's time and the local time of day offset_s from its arrival,
// across midnight.
int seconds_off(const velto_sim::Datagram &d, long offset_s) {
    std::time_t t = std::chrono::system_clock::to_time_t(d.wall) + offset_s;
    std::tm tm{};
    localtime_r(&t, &tm);
    int diff = std::abs(report_seconds(d) - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec));
    return std::min(diff, 86400 - diff);
}

// The watchdog keeps its 5 s beat when the wall clock steps two seconds after a report:
// an hour back (as NTP corrects a kiosk clock that ran fast) or an hour forward. The beat
// is timed at the PMS on its own steady clock; the reports' time fields show the kiosk's
// wall clock before and after the step.
TEST(WatchdogAcrossWallClockSteps, KeepsItsFiveSecondBeat) {
    const std::string why = velto_test::SteppedClockChild::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    for (long offset : {-3600L, +3600L}) {
        SCOPED_TRACE("wall clock stepped by " + std::to_string(offset) + " s");
        velto_sim::DataRoot root;
        velto_sim::PmsListener pms;
        velto_test::SteppedClockChild child("watchdog", root.path());
        if (!pms.wait_count(1, 10s)) {
            ADD_FAILURE() << "the child sent no watchdog";
            continue;
        }
        std::this_thread::sleep_until(pms.received()[0].at + 2s);
        child.set_offset(offset);
        if (!pms.wait_count(2, 6s)) {
            ADD_FAILURE() << "no watchdog within 8 s of the last one";
            continue;
        }
        auto reports = pms.with_flag("watchdog");
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_LE(seconds_off(reports[0], 0), 2) << reports[0].text();
        EXPECT_LE(seconds_off(reports[1], offset), 2) << reports[1].text();
        long long gap =
            std::chrono::duration_cast<std::chrono::milliseconds>(reports[1].at - reports[0].at)
                .count();
        EXPECT_GT(gap, 4000);
        EXPECT_LT(gap, velto_test::upper_ms(5400));
    }
}

}  // namespace
