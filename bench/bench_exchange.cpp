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
//                    answer can be back, so one poll pause is part of every exchange
//
// Byte times: a pseudo-terminal delivers bytes at once rather than at 9600 baud, so the
// measured times hold no byte times and none are counted as required. On a real line the
// bytes' times (a card payment's 603-byte request and response at 10 bits a character
// come to 1.26 s) add to both sides; the library's per-byte work then overlaps the
// arrival of the bytes, so the overhead measured here is an upper bound.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

void set_slot(int slot, const std::string &value) {
    std::snprintf(config + 50 * slot, 50, "%s", value.c_str());
}

// Blocks until bytes are waiting on the port (or 1 s passed).
void wait_readable(const MyPort &port) {
    pollfd p{port.port_fd, POLLIN, 0};
    ::poll(&p, 1, 1000);
}

// Reports the median and 90th percentile of (measured - required) over the samples.
void report(const char *name, const std::vector<double> &ms, double required_ms, int bad) {
    std::vector<double> over;
    for (double v : ms) over.push_back(v - required_ms);
    double med = velto_bench::percentile(over, 0.5);
    double p90 = velto_bench::percentile(over, 0.9);
    char m[160];
    std::snprintf(m, sizeof m, "%.2f ms (p90 %.2f) over %.1f ms, n=%zu%s", med, p90, required_ms,
                  ms.size(), bad > 0 ? ", SOME FAILED" : "");
    velto_bench::report(name, m, "< 2 ms beyond required", bad == 0 && med < kTargetMs);
}

double ms_of(std::int64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

void coin_poll() {
    velto_sim::CoinAcceptorSim sim;
    sim.enabled(true);
    set_slot(9, sim.path());
    if (coin_init(&Comport_coin) != 1) return;
    std::vector<double> ms;
    int bad = 0;
    for (int i = 0; i < 300; ++i) {
        sim.insert(10);
        wait_readable(Comport_coin);
        std::this_thread::sleep_for(1ms);  // the whole 6-byte report is in
        auto t0 = velto_bench::now_ns();
        int value = coin_polling(&Comport_coin);
        ms.push_back(ms_of(velto_bench::now_ns() - t0));
        if (value != 10) ++bad;
    }
    report("3. coin poll (report waiting)", ms, 0.0, bad);
}

void hopper_status_exchange() {
    velto_sim::HopperSim sim;
    sim.load(100);
    std::string path = sim.path();
    MyPort &port = Comport_hopper10;
    if (hopper_init(&port, &path[0]) != 1) return;
    std::vector<double> ms;
    int bad = 0;
    for (int i = 0; i < 30; ++i) {
        auto t0 = velto_bench::now_ns();
        int ready = hopper_status(&port);
        ms.push_back(ms_of(velto_bench::now_ns() - t0));
        if (ready != 1) ++bad;
    }
    report("3. hopper status exchange", ms, 100.0, bad);
}

void card_payment() {
    constexpr int kTerminalMs = 250;
    velto_sim::EdcSim edc;
    edc.respond_after(std::chrono::milliseconds(kTerminalMs));
    set_slot(10, edc.path());
    if (epay_init(&Comport_epay) != 1) return;
    std::vector<double> ms;
    int bad = 0;
    char name[] = "bench";
    for (int i = 0; i < 8; ++i) {
        auto t0 = velto_bench::now_ns();
        int r = ruva_paid_epay(22, 100, name);
        ms.push_back(ms_of(velto_bench::now_ns() - t0));
        if (r != 0) ++bad;
        // The model takes the kiosk's ACK; nothing may be left for the next drain.
        edc.wait_kiosk_acks(i + 1, 1s);
    }
    const double required = 200 + 100 + 50 + kTerminalMs + 100 + 50 + 0.5;
    report("3. card payment (600-char request/response)", ms, required, bad);
}

void paid_dollar() {
    velto_sim::ApmPeer apm;
    apm.answer_always("paid_dollar", {"0$"});
    unsetenv("VELTO_APM_HOST");
    if (init_udp() != 1) return;
    std::vector<double> ms;
    int bad = 0;
    for (int i = 0; i < 20; ++i) {
        auto t0 = velto_bench::now_ns();
        int r = send_apm_paid_dollar();
        ms.push_back(ms_of(velto_bench::now_ns() - t0));
        if (r != 0) ++bad;
    }
    report("3. APM paid-dollar exchange", ms, 200.0, bad);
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

    coin_poll();
    hopper_status_exchange();
    card_payment();
    paid_dollar();
    std::fflush(nullptr);
    root.reset();
    _exit(0);  // the log writer never ends; leave without destroying what it uses
}
