// Reports to the parking management system (PMS): the watchdog beat with the disk usage
// of the data partition, free-text messages and the counter reports. One report per
// datagram, nothing is awaited.
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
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
// Room for the disk-usage word ("100%" and a margin).
constexpr std::size_t kUsageSize = 32;

constexpr useconds_t kWatchdogTickUs = 50000;  // the watchdog offers a report every 50 ms
constexpr int kWatchdogPeriodSecs = 5;         // and sends at most one every 5 s

// Magic numbers (statfs f_type) of the network file systems that "df -l" leaves out as
// remote: NFS, SMB, SMB2, CIFS, the two AFS clients and Ceph.
constexpr unsigned long kRemoteFileSystems[] = {
    0x6969UL, 0x517BUL, 0xFE534D42UL, 0xFF534D42UL, 0x5346414FUL, 0x6B414653UL, 0x00C36400UL};

// A block count df can use (statfs reports an unknown count as all ones).
bool known_count(std::uint64_t n) {
    return n < UINT64_MAX - 1;
}

// The disk-usage word of the data root, as "df -l -H /lpr_data | tail -1 | awk '{print
// $5}'" prints it, without starting a process: the used blocks (all blocks less the free
// ones) as a share of what users can have (used plus available, the blocks kept for root
// left out), rounded up to a whole percent, with its percent sign ("0%" to "100%"); "-"
// for a file system that reports no blocks. Empty, as df's empty output gives, for a
// root that cannot be looked at or that lies on a network file system.
void read_disk_usage(char *usage, std::size_t size) {
    usage[0] = '\0';
    struct statfs64 fs {};
    if (statfs64(velto::data_root(), &fs) != 0) return;
    for (unsigned long remote : kRemoteFileSystems) {
        if (static_cast<unsigned long>(fs.f_type) == remote) return;
    }
    const std::uint64_t total = fs.f_blocks;
    const std::uint64_t free_to_root = fs.f_bfree;
    std::uint64_t available = fs.f_bavail;
    // A count with its top bit set stands for a negative one (some file systems report
    // fewer available blocks than none when root has used its reserve).
    const bool negative_available = (available >> 63) != 0 && known_count(available);
    std::uint64_t used = UINT64_MAX;
    bool negative_used = false;
    if (known_count(total) && known_count(free_to_root)) {
        used = total - free_to_root;
        negative_used = total < free_to_root;
        if (negative_used) used = 0 - used;
    }
    double pct = -1;
    if (!known_count(used) || !known_count(available)) {
        // df prints "-"
    } else if (!negative_used && used <= UINT64_MAX / 100 && used + available != 0 &&
               (used + available < used) == negative_available) {
        const std::uint64_t u100 = used * 100;
        const std::uint64_t nonroot_total = used + available;
        // Whole percent, rounded up, in integers.
        const std::uint64_t rounded_up = u100 / nonroot_total + (u100 % nonroot_total != 0 ? 1 : 0);
        pct = static_cast<double>(rounded_up);
    } else {
        // Beyond 64-bit arithmetic: in floating point, rounded up the same way.
        const double u = negative_used ? -static_cast<double>(0 - used) : static_cast<double>(used);
        const double a = negative_available ? -static_cast<double>(0 - available)
                                            : static_cast<double>(available);
        const double nonroot_total = u + a;
        if (nonroot_total != 0) {
            pct = u * 100 / nonroot_total;
            const long whole = static_cast<long>(pct);
            const double ipct = static_cast<double>(whole);
            if (ipct - 1 < pct && pct <= ipct + 1) pct = ipct + (ipct < pct ? 1 : 0);
        }
    }
    if (pct >= 0)
        std::snprintf(usage, size, "%.0f%%", pct);
    else
        std::snprintf(usage, size, "-");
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
    // The watchdog offers a report twenty times a second; the time and the disk usage
    // are looked at only for the one that goes out.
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
