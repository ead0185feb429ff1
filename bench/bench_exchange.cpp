// Time the library adds to a device exchange beyond the pauses its protocol requires,
// against device models that answer at once: a coin poll, a hopper status exchange, a
// card payment and a paid-dollar exchange with the cash machine.
//
// Required time of each exchange (the fixed pauses, plus what the peer itself takes):
//   coin poll        0 ms: one read of a coin report that is already waiting
//   hopper status    100 ms: the pause between the command and the first read
//   card payment     200 ms quiet-line drain wait + 100 ms pause + 50 ms before the
//                    request + the terminal's own answer time (below) + 100 ms before
//                    the first response byte + 50 ms and 0.5 ms around the kiosk's ACK.
//                    The model sends its response 250 ms after its ACK, which covers
//                    the kiosk's 100 ms ACK settling pause and 100 ms pause before the
//                    response wait, so those overlap the terminal's time.
//   paid dollar      200 ms: the first receive follows the request at once, before any
//                    answer can be back, so one poll pause is part of nearly every
//                    exchange; one that found its answer at once needed none (the
//                    required time is counted in whole 200 ms pauses per exchange)
//
// Byte times: a pseudo-terminal delivers bytes at once rather than at 9600 baud, so the
// measured times hold no byte times and none are counted as required. On a real line the
// bytes' times (a card payment's 603-byte request and response at 10 bits a character
// come to 1.26 s) add to both sides; the library's per-byte work then overlaps the
// arrival of the bytes, so the overhead measured here is an upper bound. The CPU time the
// library spends in the caller's thread is reported beside it: the wall-clock overhead
// also holds the system's wake-up latency after each pause and the models' own threads.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/devices.h"
#include "bench_support.h"
#include "velto_api.h"
#include "velto_sim/apm_peer.h"
#include "velto_sim/coin_acceptor.h"
#include "velto_sim/data_root.h"
#include "velto_sim/edc_sim.h"
#include "velto_sim/hopper.h"

namespace {

using namespace std::chrono_literals;

constexpr double kTargetMs = 2.0;

// Blocks until bytes are waiting on the port (or 1 s passed).
void wait_readable(const MyPort &port) {
    pollfd p{port.port_fd, POLLIN, 0};
    ::poll(&p, 1, 1000);
}

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall time and the calling thread's CPU time of each exchange.
struct Samples {
    std::vector<double> wall_ms;
    std::vector<double> cpu_ms;
    int failed = 0;

    template <typename Exchange>
    void time(Exchange &&exchange) {
        double c0 = thread_cpu_ms();
        auto t0 = velto_bench::now_ns();
        bool ok = exchange();
        wall_ms.push_back(static_cast<double>(velto_bench::now_ns() - t0) / 1e6);
        cpu_ms.push_back(thread_cpu_ms() - c0);
        if (!ok) ++failed;
    }

    // Median and 90th percentile of (measured - required), and the median CPU time the
    // library spent in the caller's thread.
    // A poll_ms above 0 counts the required time per exchange as whole poll pauses: the
    // exchanges that found their answer at the first receive needed none.
    void report(const char *name, double required_ms, double poll_ms = 0) const {
        std::vector<double> over;
        for (double v : wall_ms) {
            double required = poll_ms > 0 ? poll_ms * std::floor(v / poll_ms) : required_ms;
            over.push_back(v - required);
        }
        double med = velto_bench::percentile(over, 0.5);
        double low = velto_bench::percentile(over, 0.0);
        double p90 = velto_bench::percentile(over, 0.9);
        double cpu = velto_bench::percentile(cpu_ms, 0.5);
        char m[200];
        std::snprintf(m, sizeof m,
                      "+%.2f ms (min %.2f, p90 %.2f) over %.1f ms, CPU %.2f ms, n=%zu%s", med, low,
                      p90, required_ms, cpu, wall_ms.size(), failed > 0 ? ", SOME FAILED" : "");
        velto_bench::report(name, m, "< 2 ms beyond required", failed == 0 && med < kTargetMs);
    }
};

void coin_poll() {
    velto_sim::CoinAcceptorSim sim;
    sim.enabled(true);
    velto::set_device_path(velto::Device::Coin, sim.path().c_str());
    if (coin_init(&Comport_coin) != 1) return;
    Samples s;
    for (int i = 0; i < 300; ++i) {
        sim.insert(10);
        wait_readable(Comport_coin);
        std::this_thread::sleep_for(1ms);  // the whole 6-byte report is in
        s.time([] { return coin_polling(&Comport_coin) == 10; });
    }
    s.report("3. coin poll (report waiting)", 0.0);
}

void hopper_status_exchange() {
    velto_sim::HopperSim sim;
    sim.load(100);
    std::string path = sim.path();
    MyPort &port = Comport_hopper10;
    if (hopper_init(&port, &path[0]) != 1) return;
    Samples s;
    for (int i = 0; i < 30; ++i) s.time([&port] { return hopper_status(&port) == 1; });
    s.report("3. hopper status exchange", 100.0);
}

void card_payment() {
    constexpr int kTerminalMs = 250;
    velto_sim::EdcSim edc;
    edc.respond_after(std::chrono::milliseconds(kTerminalMs));
    velto::set_device_path(velto::Device::Epay, edc.path().c_str());
    if (epay_init(&Comport_epay) != 1) return;
    Samples s;
    for (int i = 0; i < 12; ++i) {
        // Each payment filed under a name of its own, as the kiosk files its payments.
        char name[16];
        std::snprintf(name, sizeof name, "bench%02d", i);
        s.time([&name] { return ruva_paid_epay(22, 100, name) == 0; });
        // The model takes the kiosk's ACK; nothing may be left for the next drain.
        edc.wait_kiosk_acks(i + 1, 1s);
    }
    s.report("3. card payment (600-char request/response)",
             200 + 100 + 50 + kTerminalMs + 100 + 50 + 0.5);
}

void paid_dollar() {
    velto_sim::ApmPeer apm;
    apm.answer_always("paid_dollar", {"0$"});
    unsetenv("VELTO_APM_HOST");
    if (init_udp() != 1) return;
    Samples s;
    for (int i = 0; i < 20; ++i) s.time([] { return send_apm_paid_dollar() == 0; });
    s.report("3. APM paid-dollar exchange", 200.0, 200.0);
}

}  // namespace

int main() {
    velto_bench::reexec_in_namespaces(false);
    if (!velto_bench::in_namespaces())
        std::fprintf(stderr, "bench_exchange: no network namespace; UDP 2001/3001 must be free\n");
    auto root = std::make_unique<velto_sim::DataRoot>();
    root->write_config(velto_sim::DevicePaths{});
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    // The log writer runs as it does in the kiosk, so the exchanges' log lines cost what
    // they cost there.
    init_log();
    pthread_create(&write_log_handle, nullptr, write_log_task, nullptr);

    // VELTO_BENCH_ONLY=coin|hopper|card|apm runs one of them (for profiling).
    const char *only = std::getenv("VELTO_BENCH_ONLY");
    auto want = [only](const char *name) {
        return only == nullptr || std::strcmp(only, name) == 0;
    };
    if (want("coin")) coin_poll();
    if (want("hopper")) hopper_status_exchange();
    if (want("card")) card_payment();
    if (want("apm")) paid_dollar();
    std::fflush(nullptr);
    root.reset();
    _exit(0);  // the log writer never ends; leave without destroying what it uses
}
