// Reports to the parking management system (PMS): the watchdog beat with the disk usage
// of the data partition, free-text messages and the counter reports. One report per
// datagram, nothing is awaited.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/clock.h"
#include "base/log_internal.h"
#include "base/paths.h"
#include "net/endpoint.h"
#include "net/messages.h"
#include "velto/net.h"

int prev_watchdog_pms_sent_time = -1;
pthread_t watchdog_handle;

namespace {

// The monotonic second of the last watchdog sent, which the period is measured from
// (prev_watchdog_pms_sent_time holds the wall clock's, for the host to read). Used by
// the watchdog thread only.
bool g_watchdog_sent = false;
long long g_watchdog_sent_at = 0;

constexpr const char kWatchdogReport[] =
    "{'flag':'watchdog','station_name':'%s','time':'%s','usage':'%s'}";
constexpr const char kMessageReport[] =
    "{'flag':'message','station_name':'apm','time':'%s','messages':'%.*s'}";
// The address field reads at most the 255 characters of myip before its last byte.
constexpr const char kReceiptReport[] = "{'flag':'receiptcounter','receipt':'%d','ip':'%.255s'}";
constexpr const char kHopperReport[] =
    "{'flag':'hoppercounter','h50':'%d','h10':'%d','h5':'%d','h1':'%d','ip':'%.255s'}";
constexpr const char kPaymentReport[] =
    "{'flag':'payment','station_name':'%s','time':'%s','ip':'%.255s'}";

// Every report is built in 1000 characters.
constexpr std::size_t kReportSize = 1000;
// The message report's fixed text is 63 characters and its detail time 23, so the
// caller's text may use 1000 - 63 - 23 - 1 (NUL) = 913 characters; longer texts are cut
// there, which keeps the report whole (closing quote and brace included).
constexpr int kMessageTextMax = 913;
// Room for the time texts: "2026-12-06 17:25:09.123" and its NUL.
constexpr std::size_t kTimeSize = 24;
// Room for the disk-usage word ("100%" and a margin for odd df output).
constexpr std::size_t kUsageSize = 32;

constexpr useconds_t kWatchdogTickUs = 50000;  // the watchdog offers a report every 50 ms
constexpr int kWatchdogPeriodSecs = 5;         // and sends at most one every 5 s

// True when path can stand in a shell command unquoted.
bool shell_safe(const char *path) {
    for (const char *p = path; *p != '\0'; ++p) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '/' || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The disk-usage command for the data root: "df -l -H /lpr_data" on a kiosk; another
// root is quoted for the shell when it holds anything but plain path characters. The
// shell replaces itself with df, so each report starts one process.
std::string disk_usage_command() {
    const char *root = velto::data_root();
    std::string path;
    if (shell_safe(root)) {
        path = root;
    } else {
        path = "'";
        for (const char *p = root; *p != '\0'; ++p) {
            if (*p == '\'')
                path += "'\\''";
            else
                path += *p;
        }
        path += "'";
    }
    return "exec df -l -H " + path;
}

// The fifth blank-separated field of df's last line (the use percentage, as
// "df ... | tail -1 | awk '{print $5}'" would print it), or "" when there is none.
void read_disk_usage(char *usage, std::size_t size) {
    usage[0] = '\0';
    // "e": the read end is not inherited by other programs started meanwhile.
    FILE *pipe = popen(disk_usage_command().c_str(), "re");
    if (pipe == nullptr) return;
    // df prints a header and one line for the file system; keep the last line (its
    // first kLineMax characters). Reading to the end also lets df finish before pclose.
    constexpr std::size_t kLineMax = 1024;
    char chunk[256];
    std::string line;
    std::string last;
    bool line_open = false;
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
        std::size_t n = std::strlen(chunk);
        if (!line_open) line.clear();
        if (line.size() < kLineMax) line.append(chunk, std::min(n, kLineMax - line.size()));
        line_open = n == 0 || chunk[n - 1] != '\n';
        if (!line_open) last = line;
    }
    if (line_open) last = line;
    pclose(pipe);
    // Fields are separated by blanks and tabs, leading ones ignored, as awk splits them.
    const char *p = last.c_str();
    for (int field = 1;; ++field) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '\0' || *p == '\n') return;
        const char *end = p;
        while (*end != '\0' && *end != ' ' && *end != '\t' && *end != '\n') ++end;
        if (field == 5) {
            // Up to 31 characters of the word, as the report has always carried.
            std::size_t len =
                std::min<std::size_t>(static_cast<std::size_t>(end - p), kUsageSize - 1);
            std::snprintf(usage, size, "%.*s", static_cast<int>(len), p);
            return;
        }
        p = end;
    }
}

// Logs a counter or payment report under the name of its sender and sends it.
int log_and_send(const char *sender, const char *report) {
    velto::write_logf("[M]: %s(RAW): %s\n", sender, report);
    return velto::send_text(report, &send_to_pms);
}

}  // namespace

int send_pms_watchdog(int period) {
    // The watchdog thread starts before the UDP endpoint is set up: until then there is
    // no socket to send from, and nothing counts as sent, so the first report goes out as
    // soon as the endpoint is ready.
    if (!velto::udp_ready()) return 0;
    // The period runs in whole seconds of the monotonic clock, so that a step of the
    // wall clock neither silences the watchdog (a step back) nor sends early (a step
    // forward). -1 in the global (nothing sent yet, or set so by the host) asks for a
    // report at once.
    const long long now = velto::monotonic_seconds();
    bool due =
        prev_watchdog_pms_sent_time == -1 || !g_watchdog_sent || now - g_watchdog_sent_at >= period;
    // The watchdog offers a report twenty times a second; the shell command runs only
    // for the one that goes out.
    if (!due) return 0;
    char hhmmss[kTimeSize];
    get_time_hhmmss(hhmmss);
    const std::time_t wall = std::time(nullptr);
    char usage[kUsageSize];
    read_disk_usage(usage, sizeof usage);
    char report[kReportSize];
    std::snprintf(report, sizeof report, kWatchdogReport, "APM", hhmmss, usage);
    int sent = velto::send_text(report, &send_to_pms);
    g_watchdog_sent = true;
    g_watchdog_sent_at = now;
    prev_watchdog_pms_sent_time = static_cast<int>(wall);
    return sent;
}

int send_pms_message(char *text) {
    if (text == nullptr) return -1;
    // Callers end their text with a newline; the report carries it without.
    std::size_t len = std::strlen(text);
    if (len > 0) text[len - 1] = '\0';
    char stamp[kTimeSize];
    get_detail_currenttime(stamp);
    char report[kReportSize];
    std::snprintf(report, sizeof report, kMessageReport, stamp, kMessageTextMax, text);
    velto::write_logf("[M]: send_pms_message(RAW): %s\n", report);
    return velto::send_text(report, &send_to_pms);
}

int send_pms_receipt_count(int receipt) {
    char report[kReportSize];
    std::snprintf(report, sizeof report, kReceiptReport, receipt, myip);
    return log_and_send("send_pms_receipt_count", report);
}

int send_pms_hopper_count(int h50, int h10, int h5, int h1) {
    char report[kReportSize];
    std::snprintf(report, sizeof report, kHopperReport, h50, h10, h5, h1, myip);
    return log_and_send("send_pms_hopper_count", report);
}

int send_pms_payment() {
    char stamp[kTimeSize];
    get_currenttime(stamp);
    char report[kReportSize];
    std::snprintf(report, sizeof report, kPaymentReport, "APM", stamp, myip);
    return log_and_send("send_pms_payment", report);
}

void *watchdog_task(void *) {
    velto::write_logf("[U], watchdog_task Ok\n");
    for (;;) {
        send_pms_watchdog(kWatchdogPeriodSecs);
        usleep(kWatchdogTickUs);
    }
    return nullptr;
}
