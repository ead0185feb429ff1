// Resident memory of a host process with the library started in each role, and its
// growth over a long run of cash payments during which the log folder disappears from
// time to time (the log file cannot be opened, so lines pile up in the queue).
//
// Main role: each payment is the kiosk application's road through the entries: enable
// the acceptors, take an NT$100 note, disable them, have NT$75 change paid by the cash
// machine, report the payment to the PMS. The cash machine's answers are put on the
// kiosk's socket just before each request, so an exchange ends at its first receive
// instead of after a 200 ms poll pause, and thousands of payments fit in a short run.
// Every 1000 payments the log folder is taken away for 250 payments and the host logs a
// burst of 60 000 lines meanwhile, well beyond the queue's 4 MiB cap.
//
// APM role (in a child process): the cash machine's service loop with a coin acceptor
// model, driven by enable / paid_dollar / disable requests with a coin inserted each
// time. Its exchanges wait for the acceptor's real pauses, so the run is shorter.
//
// VELTO_BENCH_PAYMENTS sets the main role's payments (1000 by default, at least 1000: each
// payment's four cash exchanges take one 200 ms receive pause each, about 0.8 s a payment).
#include <arpa/inet.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "velto_api.h"
#include "velto_sim/coin_acceptor.h"
#include "velto_sim/data_root.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kQueueCap = 4u << 20;  // the log queue's cap, 4 MiB
// Growth allowed after warm-up (the first log outage) for the memory to count as flat:
// far below one payment's worth of anything kept per payment over thousands of them.
constexpr long kFlatKb = 256;

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const char *field) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    std::size_t len = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, field, len) == 0 && line[len] == ':') {
            kb = std::atol(line + len + 1);
            break;
        }
    }
    std::fclose(f);
    return kb;
}

// Resident size and heap in use once freed heap memory has been handed back to the
// system, so that what the allocator keeps for reuse does not read as growth.
struct Usage {
    long rss_kb;
    long heap_kb;
};

Usage settled_usage() {
    malloc_trim(0);
    struct mallinfo2 mi = mallinfo2();
    return {status_kb("VmRSS"), static_cast<long>((mi.uordblks + mi.hblkhd) / 1024)};
}

std::size_t queued_bytes(std::size_t *lines = nullptr) {
    pthread_mutex_lock(&log_mutex);
    std::size_t bytes = 0;
    for (const auto &l : log_data) bytes += l.size();
    if (lines != nullptr) *lines = log_data.size();
    pthread_mutex_unlock(&log_mutex);
    return bytes;
}

// Waits until the queue is empty and the writer has finished the cycle that took the
// last lines (it writes them after taking them off the queue).
bool wait_drained(std::chrono::seconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        std::size_t lines = 0;
        queued_bytes(&lines);
        if (lines == 0) {
            std::this_thread::sleep_for(150ms);  // three of the writer's 50 ms cycles
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// The cash machine as the kiosk's socket sees it: a responder on the cash machine's own
// address and port (127.0.0.1:3001) that answers each cash command as it comes in (the
// kiosk takes answers from its configured peer only, and an answer that was there before
// its request counts as late). It records nothing, so that its own memory stays flat.
class Answers {
  public:
    Answers() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_port = htons(3001);
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0)
            std::fprintf(stderr, "bench_memory: cannot take UDP 3001 for the cash machine\n");
        timeval tick{0, 100000};  // looks at stop_ every 100 ms
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        thread_ = std::thread([this] { serve(); });
    }
    ~Answers() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }

  private:
    // The answer to a request, by its command word.
    static const char *answer_to(const char *request) {
        static constexpr struct {
            const char *word;
            const char *answer;
        } kAnswers[] = {{"enable_payment$", "enable_payment_ok$"},
                        {"paid_dollar$", "100$"},
                        {"disable_payment$", "disable_payment_ok$"},
                        {"return_change:", "return_change_ok:1:2:0:3:0$"}};
        for (const auto &a : kAnswers) {
            if (std::strncmp(request, a.word, std::strlen(a.word)) == 0) return a.answer;
        }
        return nullptr;
    }

    void serve() {
        char request[256];
        while (!stop_) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, request, sizeof request - 1, 0,
                                 reinterpret_cast<sockaddr *>(&from), &len);
            if (n <= 0) continue;
            request[n] = '\0';
            if (const char *answer = answer_to(request))
                sendto(fd_, answer, std::strlen(answer) + 1, 0, reinterpret_cast<sockaddr *>(&from),
                       len);
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One payment of the kiosk application's road; false when an entry answered otherwise.
bool one_payment() {
    bool ok = true;
    ok &= ruva_enable_payment() == 0;
    ok &= ruva_paid_dollar() == 100;
    ok &= ruva_disable_payment() == 0;
    int c50 = 0, c10 = 0, c5 = 0, c1 = 0, extra = 0;
    ok &= ruva_return_change(75, &c50, &c10, &c5, &c1, &extra) == 0 && c50 == 1 && c10 == 2;
    send_pms_payment();
    return ok;
}

void main_role(velto_sim::DataRoot &root, int payments) {
    long before = status_kb("VmRSS");
    ruva_init_api();
    std::this_thread::sleep_for(200ms);
    long started = status_kb("VmRSS");

    Answers apm;
    const std::string log_dir = root.file("log");
    const std::string away = root.file("log.away");
    char burst[] =
        "bench_memory: a host line logged while the log folder is gone, 100 characters "
        "in all.......\n";
    std::size_t max_queued = 0;
    // Times of the burst's last 15 000 calls (the queue is at its cap by then), of the
    // latest outage; filled in place so that the bench's own memory does not grow.
    std::vector<double> at_cap_ns(15000, 0.0);
    Usage warm{};
    bool warmed = false;
    int failed = 0;
    for (int i = 0; i < payments; ++i) {
        bool outage_starts = i % 1000 == 500;
        bool outage_ends = i % 1000 == 750 || (i == payments - 1 && i % 1000 > 500);
        if (outage_starts) {
            std::rename(log_dir.c_str(), away.c_str());
            for (int k = 0; k < 60000; ++k) {
                auto t0 = velto_bench::now_ns();
                write_log(burst);
                auto t = velto_bench::now_ns() - t0;
                // Only the calls made while the queue is at its cap.
                if (k >= 45000)
                    at_cap_ns[static_cast<std::size_t>(k - 45000)] = static_cast<double>(t);
            }
        }
        if (!one_payment()) ++failed;
        if (outage_starts || outage_ends) max_queued = std::max(max_queued, queued_bytes());
        if (outage_ends) {
            std::rename(away.c_str(), log_dir.c_str());
            wait_drained(10s);
            if (!warmed) warm = settled_usage();
            warmed = true;
        }
    }
    wait_drained(10s);
    long peak = status_kb("VmHWM");
    Usage end = settled_usage();

    char m[200];
    std::snprintf(m, sizeof m, "%ld kB after start (%ld kB before), peak %ld kB", started, before,
                  peak);
    velto_bench::report("4. RSS, main role", m, "(figure)", true);
    std::snprintf(m, sizeof m, "RSS %+ld kB, heap in use %+ld kB, %d payments%s",
                  end.rss_kb - warm.rss_kb, end.heap_kb - warm.heap_kb, payments,
                  failed > 0 ? ", SOME FAILED" : "");
    velto_bench::report(
        "4. growth after warm-up, main role, outages", m, "flat (< 256 kB each)",
        failed == 0 && end.rss_kb - warm.rss_kb < kFlatKb && end.heap_kb - warm.heap_kb < kFlatKb);
    std::snprintf(m, sizeof m, "max %zu bytes queued (cap %zu)", max_queued, kQueueCap);
    velto_bench::report("4. log queue during outages", m, "<= 4 MiB cap", max_queued <= kQueueCap);
    std::snprintf(m, sizeof m, "median %.0f ns, p99 %.0f ns",
                  velto_bench::percentile(at_cap_ns, 0.5),
                  velto_bench::percentile(at_cap_ns, 0.99));
    velto_bench::report("4. write_log with the queue at its cap", m, "(figure)", true);
}

// The cash machine: service loop with a coin acceptor; returns through the report only.
void apm_role(velto_sim::DataRoot &root, int payments) {
    velto_sim::CoinAcceptorSim coin;
    velto_sim::DevicePaths devices;
    devices.coin = coin.path();
    root.write_config(devices);
    long before = status_kb("VmRSS");
    ruva_init_apm_api();
    std::thread([] { ruva_process_shared_apm(); }).detach();
    std::this_thread::sleep_for(200ms);
    long started = status_kb("VmRSS");

    // The kiosk's side: requests to port 3001, answers read back.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(3001);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto request = [&](const char *text, int answers) {
        sendto(fd, text, std::strlen(text) + 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        std::string all;
        char buf[128];
        for (int i = 0; i < answers; ++i) {
            ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
            if (n <= 0) break;
            buf[n] = '\0';
            all += buf;
        }
        return all;
    };
    int failed = 0;
    Usage warm = settled_usage();
    for (int i = 0; i < payments; ++i) {
        if (request("enable_payment$", 1) != "enable_payment_ok$") ++failed;
        coin.insert(10);
        std::this_thread::sleep_for(5ms);
        if (request("paid_dollar$", 2) != "10$0$") ++failed;
        if (request("disable_payment$", 1) != "disable_payment_ok$") ++failed;
        if (i == payments / 5) {
            wait_drained(2s);
            warm = settled_usage();
        }
    }
    wait_drained(2s);
    Usage end = settled_usage();
    close(fd);

    char m[200];
    std::snprintf(m, sizeof m, "%ld kB after start (%ld kB before)", started, before);
    velto_bench::report("4. RSS, APM role (coin acceptor model in-process)", m, "(figure)", true);
    std::snprintf(m, sizeof m, "RSS %+ld kB, heap in use %+ld kB, %d payments%s",
                  end.rss_kb - warm.rss_kb, end.heap_kb - warm.heap_kb, payments - payments / 5,
                  failed > 0 ? ", SOME FAILED" : "");
    velto_bench::report(
        "4. growth after warm-up, APM role", m, "flat (< 256 kB each)",
        failed == 0 && end.rss_kb - warm.rss_kb < kFlatKb && end.heap_kb - warm.heap_kb < kFlatKb);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "--apm-role") == 0) {
        auto root = std::make_unique<velto_sim::DataRoot>();
        if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
        apm_role(*root, 100);
        std::fflush(nullptr);
        root.reset();
        _exit(0);  // the service loop never ends
    }
    velto_bench::reexec_in_namespaces(false);
    if (!velto_bench::in_namespaces())
        std::fprintf(stderr, "bench_memory: no network namespace; UDP 2001/3001 must be free\n");
    int payments = 1000;
    if (const char *s = std::getenv("VELTO_BENCH_PAYMENTS"))
        payments = std::max(1000, std::atoi(s));
    std::fflush(nullptr);

    // The cash machine runs in a process of its own, started afresh, as on the kiosk.
    pid_t child = fork();
    if (child == 0) {
        execl("/proc/self/exe", argv[0], "--apm-role", static_cast<char *>(nullptr));
        _exit(127);
    }
    if (child > 0) waitpid(child, nullptr, 0);

    auto root = std::make_unique<velto_sim::DataRoot>();
    root->write_config(velto_sim::DevicePaths{});
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    main_role(*root, payments);
    std::fflush(nullptr);
    root.reset();
    _exit(0);  // the background threads never end; leave without destroying what they use
}
