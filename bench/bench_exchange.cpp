// Time the library adds to a device exchange beyond the pauses its protocol requires,
// against device models that answer at once: a coin poll, a hopper status exchange, a
// card payment and a paid-dollar exchange with the cash machine.
//
// Beside each serial exchange runs a reference written with libserialport, as an
// integrator might write it: the same bytes and the same pauses, against a second model
// of the same device on a pseudo-terminal of its own, interleaved with the library's
// exchange in the same run (library first on even rounds, reference first on odd ones),
// so that both see the same machine load. The reference reads with sp_nonblocking_read
// and waits with sp_blocking_read_next, writes with sp_blocking_write; its card payment
// files the approved response as the library does (a file written whole and synced, then
// renamed, and its folder synced).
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
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/device_table.h"
#include "bench_support.h"
#include "velto_api.h"
#include "velto_sim/apm_peer.h"
#include "velto_sim/coin_acceptor.h"
#include "velto_sim/data_root.h"
#include "velto_sim/edc_sim.h"
#include "velto_sim/hopper.h"
#ifdef VELTO_BENCH_WITH_SERIALPORT
#include "pty_serialport.h"
#endif

namespace {

using namespace std::chrono_literals;

// Targets: at most this much beyond the required pauses (median), and at most this much
// above the libserialport reference (median of the rounds' differences).
constexpr double kTargetMs = 1.0;
constexpr double kTargetBesideMs = 0.2;

// Blocks until bytes are waiting on fd (or 1 s passed).
void wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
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

    // Time beyond the required pauses of each exchange. A poll_ms above 0 counts the
    // required time per exchange as whole poll pauses: the exchanges that found their
    // answer at the first receive needed none.
    std::vector<double> over(double required_ms, double poll_ms) const {
        std::vector<double> v;
        for (double w : wall_ms) {
            double required = poll_ms > 0 ? poll_ms * std::floor(w / poll_ms) : required_ms;
            v.push_back(w - required);
        }
        return v;
    }
    double median_over(double required_ms, double poll_ms = 0) const {
        return velto_bench::percentile(over(required_ms, poll_ms), 0.5);
    }

    // "+median ms (min, p90) over required, CPU, n"
    std::string describe(double required_ms, double poll_ms = 0) const {
        std::vector<double> v = over(required_ms, poll_ms);
        char m[200];
        std::snprintf(
            m, sizeof m, "+%.3f ms (min %.3f, p90 %.3f) over %.1f ms, CPU %.3f ms, n=%zu%s",
            velto_bench::percentile(v, 0.5), velto_bench::percentile(v, 0.0),
            velto_bench::percentile(v, 0.9), required_ms, velto_bench::percentile(cpu_ms, 0.5),
            wall_ms.size(), failed > 0 ? ", SOME FAILED" : "");
        return m;
    }
};

// One exchange's figures: the library's, and the reference's when it ran.
void report_figure(const char *name, double required_ms, const Samples &lib, const Samples *ref) {
    const double lib_over = lib.median_over(required_ms);
    char n[128], t[128];
    std::snprintf(n, sizeof n, "3. %s, library", name);
    std::snprintf(t, sizeof t, "<= %.1f ms beyond pauses", kTargetMs);
    velto_bench::report(n, lib.describe(required_ms), t,
                        lib.failed == 0 && !lib.wall_ms.empty() && lib_over <= kTargetMs);
    if (ref == nullptr) return;
    const double ref_over = ref->median_over(required_ms);
    std::snprintf(n, sizeof n, "3. %s, libserialport", name);
    std::snprintf(t, sizeof t, "(reference) <= %.1f ms beyond", kTargetMs);
    velto_bench::report(n, ref->describe(required_ms), t,
                        ref->failed == 0 && !ref->wall_ms.empty() && ref_over <= kTargetMs);
    // Each round's library exchange against the reference's of the same round (they ran
    // back to back): the median of those differences follows the machine's load less
    // than the difference of the two medians.
    std::vector<double> a = lib.over(required_ms, 0), b = ref->over(required_ms, 0), diff;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) diff.push_back(a[i] - b[i]);
    const double paired = velto_bench::percentile(diff, 0.5);
    // The ratio only means something when the reference adds a measurable time.
    char ratio[48];
    if (ref_over >= 0.01)
        std::snprintf(ratio, sizeof ratio, "ratio %.2f", lib_over / ref_over);
    else
        std::snprintf(ratio, sizeof ratio, "ratio n/a (reference +%.3f ms)", ref_over);
    char m[200];
    std::snprintf(m, sizeof m, "library +%.3f, libserialport +%.3f ms, %s; paired %+.3f ms",
                  lib_over, ref_over, ratio, paired);
    std::snprintf(n, sizeof n, "3. %s, beside libserialport", name);
    std::snprintf(t, sizeof t, "paired <= +%.1f ms", kTargetBesideMs);
    velto_bench::report(n, m, t, lib.failed == 0 && ref->failed == 0 && paired <= kTargetBesideMs);
}

#ifdef VELTO_BENCH_WITH_SERIALPORT
// The reference's pause: a monotonic sleep of the whole time, as the library's.
void ref_pause_us(long long us) {
    timespec left{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

int port_fd(sp_port *port) {
    int fd = -1;
    sp_get_port_handle(port, &fd);
    return fd;
}

// Coin poll: one read of what is waiting, the coin reports in it summed.
int ref_coin_poll(sp_port *port) {
    unsigned char rx[255];
    int n = static_cast<int>(sp_nonblocking_read(port, rx, sizeof rx));
    int total = 0;
    for (int i = 0; i + 6 <= n;) {
        if (rx[i] == 0x90 && rx[i + 1] == 0x06 && rx[i + 2] == 0x12) {
            static constexpr int kValue[] = {0, 1, 5, 10, 50};
            if (rx[i + 3] >= 1 && rx[i + 3] <= 4) total += kValue[rx[i + 3]];
            i += 6;
        } else {
            ++i;
        }
    }
    return total;
}

// Hopper status: discard what waits, send 80, pause 100 ms, then poll up to 20 times
// 100 ms apart for the answer; 02 is ready.
bool ref_hopper_status(sp_port *port) {
    unsigned char rx[255];
    sp_nonblocking_read(port, rx, sizeof rx);
    const unsigned char cmd = 0x80;
    if (sp_blocking_write(port, &cmd, 1, 0) != 1) return false;
    ref_pause_us(100000);
    for (int i = 0; i < 20; ++i) {
        int n = static_cast<int>(sp_nonblocking_read(port, rx, sizeof rx));
        if (n > 0) return rx[0] == 0x02;
        ref_pause_us(100000);
    }
    return false;
}

// Card payment: drain the line (200 ms wait, 200 ms to let more come, until quiet),
// pause 100 ms, send the request frame (50 ms before each of up to three sends, 1.6 s
// for the acknowledgement, 100 ms to let it come whole), pause 100 ms, drop unsent
// output, take the response (30 s for its first byte, 100 ms for it to come in, then
// what follows up to its LRC within the rest of the 30 s), check its LRC, acknowledge
// it (50 ms before, 0.5 ms after) and file an approved one.
bool ref_card_payment(sp_port *port, const char *record, const std::string &file) {
    constexpr unsigned char STX = 0x02, ETX = 0x03, ACK = 0x06;
    unsigned char buf[1024];
    while (sp_blocking_read_next(port, buf, sizeof buf, 200) > 0) {
        ref_pause_us(200000);
        if (sp_nonblocking_read(port, buf, sizeof buf) <= 0) break;
    }
    ref_pause_us(100000);

    unsigned char frame[603];  // STX + 600 data bytes + ETX + LRC
    frame[0] = STX;
    std::memcpy(frame + 1, record, 600);
    frame[601] = ETX;
    unsigned char lrc = 0;
    for (int i = 1; i <= 601; ++i) lrc ^= frame[i];
    frame[602] = lrc;
    bool acked = false;
    for (int attempt = 0; attempt < 3 && !acked; ++attempt) {
        ref_pause_us(50000);
        if (sp_blocking_write(port, frame, sizeof frame, 0) != static_cast<int>(sizeof frame))
            return false;
        int n = static_cast<int>(sp_blocking_read_next(port, buf, 1, 1600));
        if (n != 1) continue;
        ref_pause_us(100000);
        n += static_cast<int>(sp_nonblocking_read(port, buf + 1, sizeof buf - 1));
        acked = n >= 2 &&
                ((buf[0] == ACK && buf[1] == ACK) || (buf[n - 2] == ACK && buf[n - 1] == ACK));
    }
    if (!acked) return false;
    ref_pause_us(100000);
    sp_flush(port, SP_BUF_OUTPUT);

    auto deadline = std::chrono::steady_clock::now() + 30s;
    auto left_ms = [&deadline] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        return left > 0 ? static_cast<unsigned>(left) : 0u;
    };
    int len = static_cast<int>(sp_blocking_read_next(port, buf, 1, left_ms()));
    if (len != 1) return false;
    ref_pause_us(100000);
    int end = -1;  // index of the LRC once the frame is whole
    for (;;) {
        int start = 0;
        while (start < len && buf[start] != STX) ++start;  // noise before the frame
        if (start > 0) {
            std::memmove(buf, buf + start, static_cast<std::size_t>(len - start));
            len -= start;
        }
        for (int i = 1; i < len - 1; ++i) {
            if (buf[i] == ETX) {
                end = i + 1;
                break;
            }
        }
        if (end > 0 || len >= static_cast<int>(sizeof buf)) break;
        int m = static_cast<int>(
            sp_nonblocking_read(port, buf + len, sizeof buf - static_cast<std::size_t>(len)));
        if (m == 0) {
            unsigned left = left_ms();
            if (left == 0) return false;
            m = static_cast<int>(sp_blocking_read_next(
                port, buf + len, sizeof buf - static_cast<std::size_t>(len), left));
        }
        if (m <= 0) return false;
        len += m;
    }
    if (end < 0) return false;
    unsigned char sum = 0;
    for (int i = 1; i < end; ++i) sum ^= buf[i];
    if (sum != buf[end]) return false;
    ref_pause_us(50000);
    const unsigned char ack[2] = {ACK, ACK};
    if (sp_blocking_write(port, ack, 2, 0) != 2) return false;
    ref_pause_us(500);

    const int data_len = end - 2;  // between STX and ETX
    if (data_len < 82 || std::memcmp(buf + 1 + 78, "0000", 4) != 0) return false;
    std::string partial = file + ".partial";
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // As durable as the library's result file: on the disk before it takes its name, and
    // the name in the folder's blocks on the disk too.
    bool ok =
        ::write(fd, buf + 1, static_cast<std::size_t>(data_len)) == data_len && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(partial.c_str(), file.c_str()) != 0) return false;
    const std::string folder = file.substr(0, file.rfind('/'));
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    ok = ::fsync(dir) == 0;
    return ::close(dir) == 0 && ok;
}

// Opens the reference's line on a model's pseudo-terminal; null (and says why) when
// libserialport cannot be used here.
std::unique_ptr<velto_bench::SerialportLine> open_reference(const std::string &path, int bits,
                                                            bool even_parity) {
    auto line = std::make_unique<velto_bench::SerialportLine>();
    if (!line->open(path, bits, even_parity)) {
        std::fprintf(stderr, "bench_exchange: no libserialport reference: %s\n",
                     line->error().c_str());
        return nullptr;
    }
    return line;
}
#endif

void coin_poll() {
    velto_sim::CoinAcceptorSim sim;
    sim.enabled(true);
    velto::set_device_path(velto::Device::Coin, sim.path().c_str());
    if (coin_init(&Comport_coin) != 1) return;
    Samples lib;
    auto lib_round = [&] {
        sim.insert(10);
        wait_readable(Comport_coin.port_fd);
        std::this_thread::sleep_for(1ms);  // the whole 6-byte report is in
        lib.time([] { return coin_polling(&Comport_coin) == 10; });
    };
#ifdef VELTO_BENCH_WITH_SERIALPORT
    velto_sim::CoinAcceptorSim ref_sim;
    ref_sim.enabled(true);
    auto ref_line = open_reference(ref_sim.path(), 8, true);
    Samples ref;
    auto ref_round = [&] {
        sp_port *port = ref_line->port();
        ref_sim.insert(10);
        wait_readable(port_fd(port));
        std::this_thread::sleep_for(1ms);
        ref.time([port] { return ref_coin_poll(port) == 10; });
    };
    for (int i = 0; i < 300; ++i) {
        if (ref_line && i % 2 == 1) ref_round();
        lib_round();
        if (ref_line && i % 2 == 0) ref_round();
    }
    report_figure("coin poll (report waiting)", 0.0, lib, ref_line ? &ref : nullptr);
#else
    for (int i = 0; i < 300; ++i) lib_round();
    report_figure("coin poll (report waiting)", 0.0, lib, nullptr);
#endif
}

void hopper_status_exchange() {
    velto_sim::HopperSim sim;
    sim.load(100);
    std::string path = sim.path();
    MyPort &port = Comport_hopper10;
    if (hopper_init(&port, &path[0]) != 1) return;
    Samples lib;
    auto lib_round = [&] { lib.time([&port] { return hopper_status(&port) == 1; }); };
#ifdef VELTO_BENCH_WITH_SERIALPORT
    velto_sim::HopperSim ref_sim;
    ref_sim.load(100);
    auto ref_line = open_reference(ref_sim.path(), 8, true);
    Samples ref;
    for (int i = 0; i < 40; ++i) {
        if (ref_line && i % 2 == 1) ref.time([&] { return ref_hopper_status(ref_line->port()); });
        lib_round();
        if (ref_line && i % 2 == 0) ref.time([&] { return ref_hopper_status(ref_line->port()); });
    }
    report_figure("hopper status exchange", 100.0, lib, ref_line ? &ref : nullptr);
#else
    for (int i = 0; i < 30; ++i) lib_round();
    report_figure("hopper status exchange", 100.0, lib, nullptr);
#endif
}

void card_payment(const velto_sim::DataRoot &root) {
    constexpr int kTerminalMs = 250;
    constexpr int kRounds = 20;
    constexpr double kRequiredMs = 200 + 100 + 50 + kTerminalMs + 100 + 50 + 0.5;
    velto_sim::EdcSim edc;
    edc.respond_after(std::chrono::milliseconds(kTerminalMs));
    velto::set_device_path(velto::Device::Epay, edc.path().c_str());
    if (epay_init(&Comport_epay) != 1) return;
    Samples lib;
    auto lib_round = [&](int i) {
        // Each payment filed under a name of its own, as the kiosk files its payments.
        char name[16];
        std::snprintf(name, sizeof name, "bench%02d", i);
        lib.time([&name] { return ruva_paid_epay(22, 100, name) == 0; });
        // The model takes the kiosk's ACK; nothing may be left for the next drain.
        edc.wait_kiosk_acks(i + 1, 1s);
    };
#ifdef VELTO_BENCH_WITH_SERIALPORT
    velto_sim::EdcSim ref_edc;
    ref_edc.respond_after(std::chrono::milliseconds(kTerminalMs));
    auto ref_line = open_reference(ref_edc.path(), 7, true);
    char record[601];
    const bool record_ok = get_epay_command(22, 100, record) == 600;
    Samples ref;
    auto ref_round = [&](int i) {
        std::string file = root.file("ref_" + std::to_string(i) + ".dat");
        sp_port *port = ref_line->port();
        ref.time([&] { return record_ok && ref_card_payment(port, record, file); });
        ref_edc.wait_kiosk_acks(i + 1, 1s);
    };
    for (int i = 0; i < kRounds; ++i) {
        if (ref_line && i % 2 == 1) ref_round(i);
        lib_round(i);
        if (ref_line && i % 2 == 0) ref_round(i);
    }
    report_figure("card payment (600-char request/response)", kRequiredMs, lib,
                  ref_line ? &ref : nullptr);
#else
    (void)root;
    for (int i = 0; i < kRounds; ++i) lib_round(i);
    report_figure("card payment (600-char request/response)", kRequiredMs, lib, nullptr);
#endif
}

void paid_dollar() {
    velto_sim::ApmPeer apm;
    apm.answer_always("paid_dollar", {"0$"});
    unsetenv("VELTO_APM_HOST");
    if (init_udp() != 1) return;
    Samples s;
    for (int i = 0; i < 20; ++i) s.time([] { return send_apm_paid_dollar() == 0; });
    const double over = s.median_over(200.0, 200.0);
    char t[64];
    std::snprintf(t, sizeof t, "<= %.1f ms beyond pauses", kTargetMs);
    velto_bench::report("3. APM paid-dollar exchange (UDP)", s.describe(200.0, 200.0), t,
                        s.failed == 0 && over <= kTargetMs);
}

}  // namespace

int main() {
    // A mount namespace of its own too: the libserialport references mount their
    // pseudo-terminals over a serial port node there (support/pty_serialport.h).
    velto_bench::reexec_in_namespaces(false, true);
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
    if (want("card")) card_payment(*root);
    if (want("apm")) paid_dollar();
    std::fflush(nullptr);
    root.reset();
    _exit(0);  // the log writer never ends; leave without destroying what it uses
}
