// Reports to the parking management system: exact datagrams (text and its NUL) as the
// PMS listener on 127.0.0.1:3001 receives them, their log lines, and the watchdog's
// 5-second cadence.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <regex>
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
    std::string cmd = "df -l -H '" + root + "' | tail -1 | awk '{print $5}'";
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

// The rate limit runs on the whole-second clock: 4 s after the last report nothing is
// sent, at 5 s the report goes out. Tried until the second did not change mid-call.
TEST_F(PmsReports, WatchdogSendsOnlyWhenThePeriodHasPassed) {
    prev_watchdog_pms_sent_time = -1;
    EXPECT_GT(send_pms_watchdog(5), 0);
    std::string first = next_datagram();
    EXPECT_EQ(first.back(), '\0');
    EXPECT_EQ(usage_field(first), df_usage(root.path()));
    EXPECT_TRUE(std::regex_search(df_usage(root.path()), std::regex("^\\d+%$")));
    pthread_mutex_lock(&log_mutex);
    for (const auto &line : log_data) EXPECT_EQ(line.find("'watchdog'"), std::string::npos);
    pthread_mutex_unlock(&log_mutex);

    for (int attempt = 0; attempt < 5; ++attempt) {
        int now = static_cast<int>(std::time(nullptr));
        prev_watchdog_pms_sent_time = now - 4;
        int sent = send_pms_watchdog(5);
        if (static_cast<int>(std::time(nullptr)) != now) continue;
        EXPECT_EQ(sent, 0);
        EXPECT_EQ(prev_watchdog_pms_sent_time, now - 4);
        break;
    }
    int now = static_cast<int>(std::time(nullptr));
    prev_watchdog_pms_sent_time = now - 5;
    EXPECT_GT(send_pms_watchdog(5), 0);
    EXPECT_GE(prev_watchdog_pms_sent_time, now);
    next_datagram();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pms.count(), 2u);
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

// The usage word costs the kiosk board one process per report: df alone, with no shell
// pipeline behind it. Wrappers of the tools on PATH record which of them ran.
TEST_F(PmsReports, WatchdogReportStartsDfAlone) {
    std::string bin = root.file("bin");
    std::string record = root.file("ran.txt");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    for (const char *tool : {"df", "tail", "awk"}) {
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
    EXPECT_EQ(velto_test::read_file(record), "df\n");
}

// Real time, once: the thread's first report goes out at once, the next one when the
// whole-second clock has moved on by 5, noticed within one 50 ms tick.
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
    // Sent in the first ticks after the second changed.
    long long into_second = ms(reports[1].wall.time_since_epoch()) % 1000;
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

}  // namespace
