// The soak run: randomized customer sessions against the simulated kiosk, with faults
// injected, and a ledger from the device models' side and the kiosk application's side
// that must balance exactly.
//
// The simulator process (this file's Soak class) plans each session from the seed, arms
// the faults on the device models and the network, plays the customer at the acceptors
// and the stranger on the LAN, and orders the kiosk application (a role process running
// run_soak_host) over a control channel: one line per order, one line per result. When
// it kills the kiosk application (SIGKILL), it starts it again with the same data root
// and a fresh control channel, and the ledger goes on across the restart.
//
// The ledger, at the end:
//   money the acceptors took = money credited to customers + money reported late to
//     the PMS (by the kiosk app at an enable, or by a restarted kiosk app for what its
//     killed process had read) + money the cash machine reported undelivered (answered
//     to a killed kiosk app process that never took it), per cash session (a note or
//     coin credited to the next customer is a discrepancy of two sessions, even when
//     the totals agree);
//   coins the hoppers paid = coins the kiosk app was told were paid (+ coins a PMS
//     failure report names), per session and hopper; a payout whose start the hopper
//     never confirmed is told as nothing paid and reported to the PMS with the coins
//     asked for and the hopper's remaining count, so up to that many more may have come
//     out (the operator counts the hopper to settle it);
//   coins the cash machine's change peer paid = coins the kiosk app was told + coins of
//     late change answers reported to the PMS (by either board); change the kiosk app
//     was told is of unknown outcome (VELTO_CHANGE_UNKNOWN) = change reported to the
//     PMS as such, per session;
//   card approvals the kiosk acknowledged at the terminal = approvals the kiosk app was
//     told (+ approvals reported to the PMS as mismatched or not filed), per session, in
//     number and in amount (a stale approval for another amount taken as this payment's
//     is a discrepancy even though the counts agree).
#include "soak.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "account.h"
#include "kiosk.h"
#include "velto_sim/lan_stranger.h"
#include "velto_api.h"
#include "velto_sim/change_peer.h"
#include "velto_sim/udp_peer.h"

namespace kiosk {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCoinValues[4] = {50, 10, 5, 1};  // the hoppers, by id
constexpr int kNoteValue = 100;                 // the cash machine takes NT$100 notes only
constexpr int kMaxLine = 512;                   // one control line, either way
// A card terminal's response record: field 6 (the amount, "%010d00") and field 11 (the
// result code).
constexpr std::size_t kAmountOffset = 33;
constexpr std::size_t kResultOffset = 78;

// Waits of the soak itself, each generous against the library's own bounds.
constexpr auto kHostStartup =
    std::chrono::seconds(120);  // ruva_init_api: about 10 s of fixed pauses
constexpr auto kSessionBound = std::chrono::seconds(300);  // the watchdog of one session
constexpr auto kCustomerIdle =
    std::chrono::seconds(8);  // the kiosk app stops waiting for money after this
// Change answers that come late: beyond the cash machine's forward (at most 2.4 s), and
// beyond the kiosk's own wait for the cash machine too (at most 6 s).
constexpr auto kLateChangeAnswer = std::chrono::milliseconds(2500);
constexpr auto kVeryLateChangeAnswer = std::chrono::seconds(10);
// The stranger's flood of the kiosk's port: at most this many datagrams, this fast, for
// at most this long.
constexpr int kFloodCount = 20000;
constexpr int kFloodBurst = 100;  // every 10 ms
constexpr auto kFloodTime = std::chrono::seconds(3);
// Between two sessions, for the reports on their way.
constexpr auto kReportsSettle = std::chrono::milliseconds(100);
// The file that fills the cash machine's data partition, which is never larger than this.
constexpr unsigned long long kMaxFilledDisk = 64ULL << 20;
constexpr char kFillerName[] = "disk-filler";
constexpr auto kCardLateInTime =
    std::chrono::seconds(27);                            // within the terminal's 30 s for type 22
constexpr auto kCardTooLate = std::chrono::seconds(33);  // beyond it

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Reads an integer in [lo, hi] from text; false for anything else.
bool parse_int(const std::string &text, long lo, long hi, long *out) {
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// One line at a time from a stream socket, with a deadline. Lines longer than kMaxLine
// are cut there.
class LineChannel {
  public:
    explicit LineChannel(int fd) : fd_(fd) {}
    ~LineChannel() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }

    enum class Got { Line, Timeout, Closed };

    Got read_line(std::string *line, Clock::time_point until) {
        for (;;) {
            std::size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                *line = buf_.substr(0, std::min<std::size_t>(nl, kMaxLine));
                buf_.erase(0, nl + 1);
                return Got::Line;
            }
            if (buf_.size() > 4 * kMaxLine) buf_.clear();
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return Got::Timeout;
            pollfd p{fd_, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
            if (r < 0 && errno != EINTR) return Got::Closed;
            if (r <= 0) continue;
            char chunk[256];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n == 0) return Got::Closed;
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return Got::Closed;
            }
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    bool send_line(const std::string &line) {
        std::string out = line.substr(0, kMaxLine) + "\n";
        std::size_t done = 0;
        while (done < out.size()) {
            ssize_t n = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

  private:
    int fd_;
    std::string buf_;
};

// ---------------------------------------------------------------------------------------
// The kiosk application's side.

class Host {
  public:
    explicit Host(int fd) : ch_(fd) {}

    int run() {
        int r = ruva_init_api();
        say_line(fmt("ready %d", r));
        std::string line;
        for (;;) {
            auto got = ch_.read_line(&line, Clock::now() + std::chrono::hours(24));
            if (got != LineChannel::Got::Line) return 2;
            std::vector<std::string> w = words(line);
            if (w.empty()) continue;
            long session = 0, fee = 0;
            if (w[0] == "quit") {
                say_line("bye");
                return 0;
            }
            if (w.size() < 2 || !parse_int(w[1], 0, 1000000, &session)) continue;
            mark(session, w[0]);
            if (w[0] == "cash" && w.size() >= 4 && parse_int(w[2], 1, 100000, &fee)) {
                cash(static_cast<int>(fee), w[3] == "apm", w.size() >= 5 && w[4] == "hold");
            } else if (w[0] == "card" && w.size() >= 3 && parse_int(w[2], 1, 100000, &fee)) {
                card(static_cast<int>(session), static_cast<int>(fee));
            } else if (w[0] == "close") {
                close_up();
            }
            say_line("done");
        }
    }

  private:
    void say_line(const std::string &s) { ch_.send_line(s); }

    // A marker in the kiosk app's log (and console) where each session starts.
    void mark(long session, const std::string &what) {
        char line[96];
        std::snprintf(line, sizeof line, "soak: session %ld %s\n", session, what.c_str());
        write_log(line);
    }

    bool wait_go() {
        std::string line;
        while (ch_.read_line(&line, Clock::now() + std::chrono::seconds(60)) ==
               LineChannel::Got::Line) {
            if (line == "go") return true;
        }
        return false;
    }

    long long credit(int v) {
        say_line(fmt("credit %d", v));
        return v;
    }

    // After ruva_disable_payment: ruva_paid_dollar until it returns 0, so that money
    // inserted at the last moment is handed out.
    long long drain() {
        long long total = 0;
        for (int i = 0; i < 20; ++i) {
            int v = ruva_paid_dollar();
            if (v <= 0) break;
            total += credit(v);
        }
        return total;
    }

    int switch_payment(bool on) {
        int r = -1;
        for (int i = 0; i < 3 && r != 0; ++i)
            r = on ? ruva_enable_payment() : ruva_disable_payment();
        say_line(fmt("%s %d", on ? "enabled" : "disabled", r));
        return r;
    }

    // hold: one poll more before the disable, and a stop after it ("held", then "go"),
    // where the soak may end this process while the library holds money the disable
    // exchange read.
    void cash(int fee, bool via_apm, bool hold) {
        // Wide enough for whatever the library hands out, a forged NT$2147483647 included.
        long long total = 0;
        if (switch_payment(true) == 0) {
            auto last = Clock::now();
            while (total < fee && Clock::now() - last < kCustomerIdle) {
                int v = ruva_paid_dollar();
                if (v > 0) {
                    total += credit(v);
                    last = Clock::now();
                }
            }
        }
        say_line("disable");
        if (!wait_go()) return;
        if (hold) {
            int v = ruva_paid_dollar();
            if (v > 0) total += credit(v);
        }
        switch_payment(false);
        if (hold) {
            say_line("held");
            if (!wait_go()) return;
        }
        total += drain();
        // Change is paid for what a customer can have put in; a larger sum is no cash.
        if (total - fee <= 0 || total - fee > 100000) return;
        int change = static_cast<int>(total - fee);
        // Change of unknown outcome may have been paid: it is never paid again on the
        // kiosk's own (staff settle it from the PMS report).
        if (via_apm && apm_change(change) != -1) return;
        hopper_change(change);
    }

    // Change through the cash machine; one retry after a refusal (nothing was paid), as
    // kiosk applications do. The last result: 0 paid, -1 nothing paid,
    // VELTO_CHANGE_UNKNOWN not known.
    int apm_change(int change) {
        int r = -1;
        for (int attempt = 0; attempt < 2 && r == -1; ++attempt) {
            int c[5] = {0, 0, 0, 0, 0};
            r = ruva_return_change(change, &c[0], &c[1], &c[2], &c[3], &c[4]);
            say_line(
                fmt("apmchange %d %d %d %d %d %d %d", r, c[0], c[1], c[2], c[3], c[4], change));
        }
        return r;
    }

    // Largest coins first, at most ten coins a call; what a hopper could not pay falls
    // to the smaller ones.
    void hopper_change(int change) {
        int left = change;
        for (int id = 0; id < 4; ++id) {
            int coins = left / kCoinValues[id];
            while (coins > 0) {
                int n = std::min(coins, 10);
                int paid = 0;
                int r = ruva_return_n_changes(id, n, &paid);
                say_line(fmt("payout %d %d %d %d", id, n, r, paid));
                int counted = std::max(0, std::min(paid, n));
                left -= counted * kCoinValues[id];
                coins -= n;
                if (r != 0) break;
            }
        }
        if (left > 0) say_line(fmt("owed %d", left));
    }

    void card(int session, int fee) {
        char name[32];
        std::snprintf(name, sizeof name, "SOAK%04d", session);
        int r = ruva_paid_epay(VELTO_EPAY_TYPE_CARD, fee, name);
        say_line(fmt("epay %d", r));
    }

    // After the last customer: money still kept is reported at this enable; whatever the
    // acceptors still hold is handed out and counted.
    void close_up() {
        switch_payment(true);
        drain();
        switch_payment(false);
        drain();
    }

    LineChannel ch_;
};

// ---------------------------------------------------------------------------------------
// The simulator's side.

enum class Kind { Cash, Card, Close };

struct Session {
    int id = 0;
    Kind kind = Kind::Cash;
    int fee = 0;
    bool via_apm = false;
    Clock::time_point start{};
    std::vector<std::string> faults;
    // cash
    int coins_taken = 0;     // NT$ the coin acceptor took from this session's customer
    long long credited = 0;  // NT$ the kiosk app was credited
    int late = 0;            // NT$ reported late to the PMS for this session
    int owed = 0;            // change the kiosk app could not pay
    bool enabled = false;
    // hoppers, by id
    int hopper_paid[4] = {0, 0, 0, 0};  // by the models
    int host_paid[4] = {0, 0, 0, 0};    // as the kiosk app was told
    int pms_named[4] = {0, 0, 0, 0};    // coins a PMS failure report names
    int pms_unsure[4] = {0, 0, 0, 0};   // coins that may have come out unseen (PMS report)
    int payout_failures = 0;
    int apm_change_coins = 0;  // as the kiosk app was told by the cash machine
    bool change_late = false;  // its change is answered beyond the cash machine's wait
    int change_unknown = 0;    // NT$ of change whose outcome the kiosk app was told is unknown
    int change_unknown_reported = 0;  // NT$ of change of unknown outcome reported to the PMS
    // The kiosk app killed in this session and started again (same data root)
    bool killed = false;
    Clock::time_point restarted_at{};
    int late_at_restart = 0;  // NT$ its new process reported as kept by the old one
    int undelivered = 0;      // NT$ the cash machine reported as never taken by the old one
    // card
    bool approved_plan = false;
    int terminal_approvals = 0;
    std::vector<long> terminal_amounts;  // NT$ of each approval acknowledged at the terminal
    std::vector<long> told_amounts;      // NT$ of each approval the kiosk app or PMS was told
    int host_approvals = 0;
    int pms_approvals = 0;
    int epay_result = 0;
};

// What a fault needs of the run; without it the fault is not injected, and the run says
// why.
constexpr unsigned kNeedsKey = 1;   // the cash channel's key
constexpr unsigned kNeedsRaw = 2;   // the stranger hears and forges on the LAN (root)
constexpr unsigned kNeedsDisk = 4;  // the cash machine's data root on a tmpfs of its own

struct Fault {
    const char *name;
    int weight;  // relative chance per session
    bool slow;   // costs tens of seconds: left to chance, not forced into short runs
    unsigned needs = 0;
};

// Cash session faults.
const Fault kCashFaults[] = {
    {"last-moment coin", 6, false},
    {"last-moment note", 5, false},
    {"coins dropped together", 4, false},
    {"hopper jam", 3, false},
    {"hopper lost finish report", 2, false},
    {"hopper stall after start", 1, true},
    {"hopper silent", 1, true},
    {"hopper loses prepare command", 2, false},
    {"hopper answers lost after start", 2, false},
    {"hopper loses the start", 2, false},
    {"change answered after 2.5 s", 2, false},
    {"change answered after 10 s", 2, false},
    {"stranger takes paid_dollar", 3, false},
    {"stranger forges credit", 3, false},
    {"stranger forges change answer", 2, false},
    {"stranger asks for change", 2, false},
    {"stranger disables acceptors", 1, false},
    {"stranger floods the kiosk's port", 2, false},
    {"stranger forges the kiosk's address", 2, false, kNeedsKey},
    {"stranger replays captured requests", 2, false, kNeedsKey | kNeedsRaw},
    {"stranger replays captured answers", 2, false, kNeedsKey | kNeedsRaw},
    {"stranger churns sessions and replays", 2, false, kNeedsKey | kNeedsRaw},
    {"duplicated and reordered answers", 2, false, kNeedsKey | kNeedsRaw},
    {"cash machine's disk full", 2, false, kNeedsDisk},
    {"kiosk app killed at a stacked note", 2, false, kNeedsKey},
    {"kiosk app killed holding kept money", 2, false},
};
// Card session faults.
const Fault kCardFaults[] = {
    {"card declined", 5, false},       {"card response corrupted once", 3, false},
    {"card answered late", 1, true},   {"card timed out", 1, true},
    {"card stale approval", 2, false},
};

// Why a fault that needs the key is not injected without it: none of these can balance
// by design, since an unauthenticated datagram and its copy or forgery are the same bytes.
const char *no_key_reason(const std::string &fault) {
    if (fault == "kiosk app killed at a stacked note")
        return "without the key an amount answer that dies in the killed process's socket "
               "cannot be recovered: the cash machine cannot know it was not read";
    if (fault == "duplicated and reordered answers")
        return "without the key a copy of an amount answer cannot be told from the original "
               "and is credited again";
    if (fault == "stranger replays captured answers")
        return "without the key a replayed amount answer is credited again";
    return "without the key the cash machine serves a request forged or replayed under the "
           "kiosk app's address as the kiosk app's own";
}

// Where the kiosk app is killed in a "kiosk app killed" session.
enum class KillAt {
    None,
    // Right after a note of the customer's was stacked (and up to 250 ms later), while
    // its amount is on its way: with the key only, since an unauthenticated answer that
    // dies in the killed process's socket cannot be recovered.
    Stack,
    // Where the library holds money a disable exchange read and recorded (kept money),
    // before the next paid-dollar call hands it out.
    Hold,
};

class Soak {
  public:
    Soak(const SoakRig &rig, const SoakOptions &o) : rig_(rig), opts_(o), rng_(o.seed) {}

    int run() {
        say_plain(fmt("soak: %d sessions, seed %llu (velto-kiosk soak %d --seed %llu%s repeats it)",
                      opts_.sessions, static_cast<unsigned long long>(opts_.seed), opts_.sessions,
                      static_cast<unsigned long long>(opts_.seed),
                      opts_.no_key ? " --no-key" : ""));
        if (!start()) return finish();
        plan_outages();
        for (int i = 1; i <= opts_.sessions && problems_.empty(); ++i) {
            outages(i);
            if (!problems_.empty() || !one_session(i)) break;
        }
        if (problems_.empty()) {
            Session close;
            close.id = opts_.sessions + 1;
            close.kind = Kind::Close;
            run_session(close);
        }
        if (problems_.empty() && ch_) {
            ch_->send_line("quit");
            std::string line;
            ch_->read_line(&line, Clock::now() + std::chrono::seconds(10));
            int status = host_->wait_exit(std::chrono::seconds(30));
            if (status != 0)
                problems_.push_back("crash: the kiosk app ended with " +
                                    (host_->ended_how().empty() ? std::string("no exit in 30 s")
                                                                : host_->ended_how()) +
                                    " after its last session");
        }
        return finish();
    }

  private:
    bool start() {
        // The stranger: another machine on the kiosk's LAN.
        if (rig_.lan && !add_stranger_address()) {
            problems_.push_back("set-up: the stranger's address could not be added");
            return false;
        }
        // The cash channel's key, as the simulated kiosk gave it to both boards.
        const std::string key = channel_key();
        say("soak", key.empty() ? "the cash channel has no key (--no-key)"
                                : "the cash channel is authenticated (both boards hold the key)");
        start_lan_stranger();
        try {
            stranger_.reset(new velto_sim::UdpPeer(rig_.stranger_addr, 0));
            // Without raw sockets the stranger forges the kiosk app's address (not its
            // port) with a socket of its own on that address.
            if (!lan_stranger_) forger_.reset(new velto_sim::UdpPeer(rig_.kiosk_addr, 0));
            change_peer_.reset(
                new velto_sim::ChangePeerSim(rig_.kiosk_addr, kSoakChangePeerPort, key));
        } catch (const std::exception &e) {
            problems_.push_back(std::string("set-up: ") + e.what());
            return false;
        }
        choose_faults(!key.empty());
        say("soak", "kiosk app starting (ruva_init_api, about 10 s)");
        return start_host(false);
    }

    bool add_stranger_address() {
        std::string cmd = std::string("ip addr add ") + rig_.stranger_addr + "/24 dev vk0";
        return std::system(cmd.c_str()) == 0;
    }

    // The stranger's ears and raw sockets on the kiosk board's link (as root on the LAN).
    // Handshakes and requests are also kept apart, so that it can replay those of
    // earlier sessions and boots.
    void start_lan_stranger() {
        if (!rig_.lan) return;
        std::string why;
        lan_stranger_.reset(new velto_sim::LanStranger);
        for (const char *p :
             {"session$", "paid_dollar$", "return_change:", "enable_payment$", "disable_payment$"})
            lan_stranger_->hoard(p, std::strcmp(p, "session$") == 0 ? 64 : 8);
        if (!lan_stranger_->start("vk0", &why)) {
            say("soak", "the stranger cannot capture or forge on the LAN: " + why);
            lan_stranger_.reset();
        }
    }

    // The kiosk app (main role) on its board, with a fresh control channel; after a kill
    // (again) its console is added to, and its data root is the same.
    bool start_host(bool again) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            problems_.push_back("set-up: no control channel");
            return false;
        }
        ch_.reset(new LineChannel(sv[0]));
        std::vector<std::string> env = {"VELTO_DATA_ROOT=" + rig_.main_root->path(),
                                        std::string("VELTO_APM_HOST=") + rig_.apm_addr};
        RoleOptions ro;
        ro.control_fd = sv[1];
        ro.daemonise = true;
        ro.console_append = again;
        host_.reset(new RoleProcess("soak-host", env, rig_.main_root->file("console.txt"), ro));
        close(sv[1]);
        if (!host_->started()) {
            problems_.push_back("set-up: the kiosk app could not be started");
            return false;
        }
        std::string line;
        if (ch_->read_line(&line, Clock::now() + kHostStartup) != LineChannel::Got::Line) {
            host_->alive();
            problems_.push_back(
                "crash: the kiosk app did not come up (" +
                (host_->ended_how().empty() ? std::string("no word in time") : host_->ended_how()) +
                ")");
            return false;
        }
        say("soak", "kiosk app: " + line);
        if (line != "ready 0") {
            problems_.push_back("set-up: ruva_init_api failed (" + line + ")");
            return false;
        }
        return true;
    }

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

    // The faults this run can inject: one that needs what the run lacks (the key, the
    // stranger's raw sockets, the tmpfs) gets no weight and is said at the start and in
    // the ledger.
    void choose_faults(bool keyed) {
        auto usable = [&](const Fault &f, std::string *why) {
            if ((f.needs & kNeedsKey) != 0 && !keyed) {
                *why = no_key_reason(f.name);
                return false;
            }
            if ((f.needs & kNeedsRaw) != 0 && !lan_stranger_) {
                *why =
                    "the stranger cannot capture or forge on the LAN (root and the two-board "
                    "LAN are needed)";
                return false;
            }
            if ((f.needs & kNeedsDisk) != 0 && rig_.apm_disk.empty()) {
                *why = "the cash machine's data root is no tmpfs of its own: " + rig_.apm_disk_why;
                return false;
            }
            return true;
        };
        cash_table_.assign(std::begin(kCashFaults), std::end(kCashFaults));
        card_table_.assign(std::begin(kCardFaults), std::end(kCardFaults));
        for (Fault &f : cash_table_) {
            std::string why;
            if (usable(f, &why)) continue;
            f.weight = 0;
            skipped_.emplace_back(f.name, why);
            say("soak", std::string("not injected: ") + f.name + ": " + why);
        }
    }

    // Picks at most one fault of a table by weight, with the chance p of any fault. In
    // the first sessions every quick fault comes once, in seeded order, so that even a
    // short run meets each of them.
    const Fault *pick_fault(const std::vector<Fault> &table, std::vector<int> *forced, double p) {
        if (!forced->empty()) {
            int i = forced->back();
            forced->pop_back();
            return &table[static_cast<std::size_t>(i)];
        }
        if (!chance(p)) return nullptr;
        int total = 0;
        for (const Fault &f : table) total += f.weight;
        int r = pick(0, total - 1);
        for (const Fault &f : table) {
            if (r < f.weight) return &f;
            r -= f.weight;
        }
        return nullptr;
    }

    static std::vector<int> quick_order(const std::vector<Fault> &table, std::mt19937_64 &rng) {
        std::vector<int> out;
        for (std::size_t i = 0; i < table.size(); ++i)
            if (!table[i].slow && table[i].weight > 0) out.push_back(static_cast<int>(i));
        std::shuffle(out.begin(), out.end(), rng);
        return out;
    }

    void count_fault(Session &s, const std::string &name) {
        s.faults.push_back(name);
        ++faults_[name];
    }

    // The log folders removed for a while in the first half; the cash machine restarted
    // once early on (its first start meeting a port squatter), so that the stranger has
    // handshakes of an earlier boot to replay; two devices unplugged near the end (a
    // hopper, then the printer: the first line the kiosk app opened).
    void plan_outages() {
        const int n = opts_.sessions;
        log_gone_at_ = std::max(1, n / 3);
        log_back_at_ = log_gone_at_ + std::max(2, n / 20);
        unplug_at_ = n >= 4 ? n - std::max(1, n / 20) : 0;
        restart_at_ = n >= 3 && rig_.restart_cash_machine ? std::max(2, n / 8) : 0;
        forced_cash_ = quick_order(cash_table_, rng_);
        forced_card_ = quick_order(card_table_, rng_);
    }

    void outages(int i) {
        if (i == log_gone_at_) {
            for (auto *root : {rig_.main_root, rig_.apm_root}) {
                std::string cmd = "rm -rf '" + root->file("log") + "'";
                if (std::system(cmd.c_str()) != 0)
                    say("soak", "could not remove " + root->file("log"));
            }
            ++faults_["log folder removed"];
            say("soak", "both log folders removed");
        }
        if (i == log_back_at_) {
            for (auto *root : {rig_.main_root, rig_.apm_root})
                mkdir(root->file("log").c_str(), 0755);
            say("soak", "both log folders back");
        }
        if (i == restart_at_) restart_cash_machine();
        if (i == unplug_at_) {
            rig_.hoppers[3]->hang_up();
            ++faults_["device unplugged"];
            say("soak", "the NT$1 hopper is unplugged (its line hangs up)");
            rig_.printer->hang_up();
            ++faults_["device unplugged"];
            say("soak", "the printer is unplugged (its line hangs up)");
            unplugged_hopper1_ = true;
        }
    }

    // The cash machine restarted between two customers, as after an update: its first
    // start finds another process on UDP port 3001 and must end (status 255, its log
    // line), the next one serves. Every session of the channel ends with it; the kiosk
    // app opens a new one at its next command.
    void restart_cash_machine() {
        // A change answer still to come would find no cash machine to take it: the
        // restart waits for it, as an operator waits for the last customer's change.
        for (int i = 0; i < 150 && change_peer_->answers_pending() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        say("soak",
            "the cash machine restarts; its first start meets another process on UDP port 3001");
        // The link is made anew: the stranger listens again, keeping what it hoarded.
        if (lan_stranger_) {
            for (const velto_sim::Captured &c : lan_stranger_->hoarded())
                hoard_archive_.push_back(c);
            lan_stranger_.reset();
        }
        std::string what;
        RoleProcess *apm = rig_.restart_cash_machine(true, &what);
        if (apm == nullptr) {
            problems_.push_back("cash machine restart: " + what);
            return;
        }
        rig_.apm = apm;
        say("soak", what);
        say("soak", "the cash machine serves again");
        ++faults_["cash machine restart, port squatter"];
        if (rig_.lan) {
            if (!add_stranger_address()) say("soak", "the stranger's address could not be added");
            start_lan_stranger();
        }
        ++boots_;
    }

    bool one_session(int i) {
        Session s;
        s.id = i;
        // While faults are still to come once each, the kind is chosen so that both
        // lists run out together.
        const double fc = static_cast<double>(forced_cash_.size()),
                     fk = static_cast<double>(forced_card_.size());
        s.kind = fc + fk > 0 ? (chance(fk / (fc + fk)) ? Kind::Card : Kind::Cash)
                             : (chance(0.3) ? Kind::Card : Kind::Cash);
        return run_session(s);
    }

    bool run_session(Session &s) {
        // The previous session's last reports reach their PMS listener (and get their
        // arrival time) before this session starts, so that they are placed in it.
        std::this_thread::sleep_for(kReportsSettle);
        s.start = Clock::now();
        deadline_ = s.start + kSessionBound;
        for (int h = 0; h < 4; ++h) paid_before_[h] = rig_.hoppers[h]->paid_out();
        bool ok = true;
        if (s.kind == Kind::Cash) {
            ok = cash(s);
        } else if (s.kind == Kind::Card) {
            ok = card(s);
        } else {
            ok = send(fmt("close %d", s.id)) && until_done(s);
        }
        for (int h = 0; h < 4; ++h)
            s.hopper_paid[h] = rig_.hoppers[h]->paid_out() - paid_before_[h];
        sessions_.push_back(s);
        if (ok && !rig_.apm->alive())
            fail("crash: the cash machine ended with " + rig_.apm->ended_how(), s);
        if (!problems_.empty()) return false;
        say("soak", describe(s));
        return ok;
    }

    void fail(const std::string &what, const Session &s) {
        problems_.push_back(what + fmt(" (session %d)", s.id));
    }

    bool send(const std::string &line) {
        if (ch_->send_line(line)) return true;
        return false;
    }

    // The next result line of the kiosk app, or false (a crash or a hang is recorded,
    // unless the soak killed it).
    bool next(std::string *line, const Session &s) {
        auto got = ch_->read_line(line, deadline_);
        if (got == LineChannel::Got::Line) return true;
        if (got == LineChannel::Got::Closed && killed_) return false;
        if (got == LineChannel::Got::Timeout) {
            fail(fmt("hang: no word from the kiosk app for %lld s",
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::seconds>(kSessionBound).count())),
                 s);
            return false;
        }
        host_->wait_exit(std::chrono::seconds(2));
        fail("crash: the kiosk app ended with " + (host_->ended_how().empty()
                                                       ? std::string("its channel closed")
                                                       : host_->ended_how()),
             s);
        return false;
    }

    // Takes the result lines of the kiosk app until "done" (or the word stop_at).
    bool until_done(Session &s, const char *stop_at = "done") {
        std::string line;
        while (next(&line, s)) {
            std::vector<std::string> w = words(line);
            if (w.empty()) continue;
            long v[7] = {0, 0, 0, 0, 0, 0, 0};
            auto nums = [&](std::size_t count) {
                if (w.size() < count + 1) return false;
                for (std::size_t k = 0; k < count; ++k)
                    if (!parse_int(w[k + 1], -2147483648L, 2147483647L, &v[k])) return false;
                return true;
            };
            if (w[0] == stop_at) return true;
            if (w[0] == "credit" && nums(1)) {
                s.credited += v[0];
            } else if (w[0] == "enabled" && nums(1)) {
                s.enabled = v[0] == 0;
            } else if (w[0] == "payout" && nums(4) && v[0] >= 0 && v[0] < 4) {
                s.host_paid[v[0]] += static_cast<int>(v[3]);
                if (v[2] != 0) ++s.payout_failures;
            } else if (w[0] == "apmchange" && nums(7)) {
                if (v[0] == 0) s.apm_change_coins += static_cast<int>(v[1] + v[2] + v[3] + v[4]);
                if (v[0] == VELTO_CHANGE_UNKNOWN) s.change_unknown += static_cast<int>(v[6]);
            } else if (w[0] == "owed" && nums(1)) {
                s.owed += static_cast<int>(v[0]);
            } else if (w[0] == "epay" && nums(1)) {
                s.epay_result = static_cast<int>(v[0]);
                if (v[0] == 0) ++s.host_approvals;
            } else if (w[0] == "disable" || w[0] == "disabled" || w[0] == "done" ||
                       w[0] == "held") {
                // the steps of the session
            } else {
                say("soak", "unexpected word from the kiosk app: " + line);
            }
        }
        return false;
    }

    // What the customer puts in: NT$100 notes and coins until the fee is covered; only
    // the last item crosses the fee, so the kiosk app never waits for money it has.
    std::vector<std::vector<int>> plan_money(int fee, bool bursts) {
        std::vector<std::vector<int>> items;
        int sum = 0;
        while (sum < fee) {
            int r = pick(0, 99);
            int v = r < 45 ? kNoteValue : r < 75 ? 50 : r < 90 ? 10 : r < 97 ? 5 : 1;
            if (items.size() >= 10) v = kNoteValue;  // a customer does not feed 40 coins
            std::vector<int> item{v};
            if (bursts && v != kNoteValue && sum + v < fee) {
                int extra = std::vector<int>{50, 10, 5, 1}[pick(0, 3)];
                item.push_back(extra);
            }
            for (int x : item) sum += x;
            items.push_back(item);
        }
        return items;
    }

    // Inserts one item (a note, or coins that drop together) for session s.
    void insert(Session &s, const std::vector<int> &item) {
        if (item.size() == 1 && item[0] == kNoteValue) {
            rig_.bill->tag(s.id);
            rig_.bill->insert(kNoteValue);
            return;
        }
        std::lock_guard<std::mutex> l(coin_mutex_);
        int before = rig_.coin->taken_value();
        rig_.coin->insert(item);
        s.coins_taken += rig_.coin->taken_value() - before;
    }

    // VELTO_APM_KEY of the cash machine's settings file, "" when it has none.
    std::string channel_key() const {
        std::istringstream conf(rig_.apm_root->read("config/velto.conf"));
        std::string line;
        const std::string name = "VELTO_APM_KEY=";
        while (std::getline(conf, line))
            if (line.compare(0, name.size(), name) == 0) return line.substr(name.size());
        return "";
    }

    // The stranger sends under the kiosk app's address (and, with raw sockets, its port).
    void forged_to_apm(const std::string &text) {
        const std::string bytes = text + std::string(1, '\0');
        if (lan_stranger_) {
            lan_stranger_->forge(rig_.kiosk_addr, 2001, rig_.apm_addr, 3001, bytes);
        } else if (forger_) {
            forger_->send_to(rig_.apm_addr, 3001, bytes);
        }
    }

    // Replays what the stranger captured on the LAN: the last few of the kiosk app's
    // requests to the cash machine (and the last change request among them), or the
    // last few answers to the kiosk app and to the cash machine (and the last money
    // and change answers among them). The number replayed; 0 without captures.
    int replay_captured(bool requests) {
        if (!lan_stranger_) return 0;
        std::vector<velto_sim::Captured> picked;
        auto take = [&](const std::vector<velto_sim::Captured> &all, const std::string &from,
                        std::uint16_t from_port, const char *prefer) {
            in_addr a{};
            inet_pton(AF_INET, from.c_str(), &a);
            std::vector<velto_sim::Captured> mine;
            for (const velto_sim::Captured &c : all)
                if (c.src == a.s_addr && c.sport == from_port) mine.push_back(c);
            for (auto it = mine.rbegin(); it != mine.rend(); ++it)
                if (it->payload.compare(0, std::strlen(prefer), prefer) == 0) {
                    picked.push_back(*it);
                    break;
                }
            for (std::size_t i = mine.size() > 3 ? mine.size() - 3 : 0; i < mine.size(); ++i)
                picked.push_back(mine[i]);
        };
        if (requests) {
            take(lan_stranger_->captured_to(rig_.apm_addr, 3001), rig_.kiosk_addr, 2001,
                 "return_change");
        } else {
            take(lan_stranger_->captured_to(rig_.kiosk_addr, 2001), rig_.apm_addr, 3001, "100$");
            take(lan_stranger_->captured_to(rig_.apm_addr, 3001), rig_.kiosk_addr,
                 kSoakChangePeerPort, "return_change_ok");
        }
        int sent = 0;
        for (const velto_sim::Captured &c : picked) sent += lan_stranger_->replay(c) ? 1 : 0;
        return sent;
    }

    // What the cash machine answered the kiosk app lately, as heard on the LAN: every
    // answer tag (session, request counter and index) once, and none for a counter the
    // kiosk app never used (the stranger's made-up tag). A request served twice (a replay
    // taken) shows as one tag answered twice. An amount not yet acknowledged is answered
    // again to each later request, with its own sequence number but under that request's
    // counter and index: that is an answer of the later request, not a second one.
    void check_answered_once(const Session &s) {
        if (!lan_stranger_) return;
        std::this_thread::sleep_for(1500ms);  // room for an answer a replay would get
        std::map<std::string, int> seen;
        for (const velto_sim::Captured &c : lan_stranger_->captured_to(rig_.kiosk_addr, 2001)) {
            std::string d = c.payload;
            std::size_t dollar = d.find('$');
            if (dollar == std::string::npos || d.compare(dollar + 1, 3, "k2;") != 0) continue;
            // A replay of a request from a session that has ended is answered
            // "session_unknown" under the replayed request's own tag: nothing was served.
            if (d.compare(0, dollar, "session_unknown") == 0) continue;
            // "<session>;<counter>.<index>" after the version word
            std::string field = d.substr(dollar + 4, 16 + 1 + 11);
            if (field.size() != 28 || field[16] != ';') continue;
            if (++seen[field] == 2 || field.compare(17, 8, "7fffffff") == 0) {
                std::lock_guard<std::mutex> l(fault_mutex_);
                if (!answered_twice_.insert(field).second) continue;  // said already
                stranger_served_.push_back(
                    fmt("session %d: the cash machine answered request %s twice, or a forged one "
                        "(%s)",
                        s.id, field.c_str(), d.substr(0, dollar).c_str()));
            }
        }
    }

    // The stranger churns the cash machine's sessions with every handshake of the kiosk
    // board it ever captured (several times each: those of this boot are refused, those
    // of an earlier boot open sessions that never serve), then replays every request it
    // hoarded from earlier sessions and boots and the kiosk app's latest ones. Nothing may
    // be served twice. The number of datagrams replayed; 0 without captures.
    int churn_and_replay(const Session &s) {
        if (!lan_stranger_) return 0;
        std::vector<velto_sim::Captured> all = hoard_archive_;
        for (const velto_sim::Captured &c : lan_stranger_->hoarded()) all.push_back(c);
        in_addr apm{};
        inet_pton(AF_INET, rig_.apm_addr, &apm);
        std::vector<velto_sim::Captured> handshakes, requests;
        std::set<std::string> distinct;
        for (const velto_sim::Captured &c : all) {
            if (c.dst != apm.s_addr || c.dport != 3001) continue;
            if (!distinct.insert(c.payload).second) continue;
            (c.payload.compare(0, 8, "session$") == 0 ? handshakes : requests).push_back(c);
        }
        for (const velto_sim::Captured &c : lan_stranger_->captured_to(rig_.apm_addr, 3001))
            if (c.sport == 2001 && distinct.insert(c.payload).second) requests.push_back(c);
        int sent = 0;
        for (int round = 0; round < 3; ++round)
            for (const velto_sim::Captured &c : handshakes)
                sent += lan_stranger_->replay(c) ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (const velto_sim::Captured &c : requests) sent += lan_stranger_->replay(c) ? 1 : 0;
        {
            std::lock_guard<std::mutex> l(fault_mutex_);
            churn_handshakes_ += static_cast<int>(handshakes.size());
            churn_requests_ += static_cast<int>(requests.size());
        }
        say("soak", fmt("session %d: the stranger replays %zu captured handshakes (3 times each) "
                        "and %zu captured requests",
                        s.id, handshakes.size(), requests.size()));
        if (sent > 0) check_answered_once(s);
        return sent;
    }

    // The stranger floods the kiosk board's port 2001 from its own address: at most
    // kFloodCount datagrams within kFloodTime, forged amounts and answers among them.
    void flood_kiosk() {
        static const char *const kPayloads[] = {"100$",
                                                "2147483647$",
                                                "0$",
                                                "enable_payment_ok$",
                                                "return_change_ok:9:9:9:9:0$",
                                                "100$k2;0123456789abcdef;00000001.00;00000001;"};
        const auto until = Clock::now() + kFloodTime;
        int sent = 0;
        while (sent < kFloodCount && Clock::now() < until) {
            for (int k = 0; k < kFloodBurst && sent < kFloodCount; ++k, ++sent)
                stranger_to_kiosk(kPayloads[sent % std::size(kPayloads)]);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard<std::mutex> l(fault_mutex_);
        flooded_ += sent;
    }

    // Duplicated and reordered answers on the LAN, without a lossy link: the stranger
    // sends every answer it hears to the kiosk app (and every change answer to the cash
    // machine) twice more at once, and every 250 ms an answer of an earlier poll of this
    // session again, after later ones. Runs until stop is set; the number replayed.
    int echo_answers(Clock::time_point since, const std::atomic<bool> &stop) {
        in_addr apm{}, kiosk{};
        inet_pton(AF_INET, rig_.apm_addr, &apm);
        inet_pton(AF_INET, rig_.kiosk_addr, &kiosk);
        std::set<std::string> done;  // each answer's copies are sent once
        std::vector<velto_sim::Captured> earlier;
        std::mt19937_64 rng(static_cast<std::uint64_t>(since.time_since_epoch().count()));
        auto next_late = Clock::now() + std::chrono::milliseconds(250);
        int sent = 0;
        while (!stop) {
            std::vector<velto_sim::Captured> heard =
                lan_stranger_->captured_to(rig_.kiosk_addr, 2001);
            for (const velto_sim::Captured &c : lan_stranger_->captured_to(rig_.apm_addr, 3001))
                if (c.src == kiosk.s_addr && c.sport == kSoakChangePeerPort) heard.push_back(c);
            for (const velto_sim::Captured &c : heard) {
                if (c.at < since) continue;
                if (c.dport == 2001 && (c.src != apm.s_addr || c.sport != 3001)) continue;
                if (!done.insert(c.payload).second) continue;
                for (int k = 0; k < 2; ++k) sent += lan_stranger_->replay(c) ? 1 : 0;
                earlier.push_back(c);
            }
            if (Clock::now() >= next_late && earlier.size() > 2) {
                std::size_t i =
                    std::uniform_int_distribution<std::size_t>(0, earlier.size() - 3)(rng);
                sent += lan_stranger_->replay(earlier[i]) ? 1 : 0;
                next_late = Clock::now() + std::chrono::milliseconds(250);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return sent;
    }

    // The cash machine's data partition (its tmpfs) filled to the last byte with a file
    // of zeros; false (why says) when it could not be filled.
    bool fill_disk(std::string *why) {
        // Only ever the small tmpfs the run mounted for the cash machine: should it be gone
        // (unmounted from outside), the path is a folder of the machine's own disk.
        struct statfs fs {};
        if (statfs(rig_.apm_disk.c_str(), &fs) != 0 || fs.f_type != TMPFS_MAGIC ||
            static_cast<unsigned long long>(fs.f_blocks) *
                    static_cast<unsigned long long>(fs.f_bsize) >
                kMaxFilledDisk) {
            *why = rig_.apm_disk + " is no longer the run's own small tmpfs: not filled";
            return false;
        }
        const std::string path = rig_.apm_disk + "/" + kFillerName;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            *why = path + ": " + std::strerror(errno);
            return false;
        }
        struct statvfs v {};
        if (statvfs(rig_.apm_disk.c_str(), &v) == 0 && v.f_bavail > 0)
            (void)posix_fallocate(fd, 0, static_cast<off_t>(v.f_bavail * v.f_frsize));
        // What fallocate left (or all of it, where it is not supported), in pages, then
        // in bytes.
        static const char zeros[4096] = {};
        for (std::size_t chunk : {sizeof zeros, std::size_t{1}}) {
            for (int i = 0; i < (1 << 20); ++i) {
                if (lseek(fd, 0, SEEK_END) < 0 || write(fd, zeros, chunk) <= 0) break;
            }
        }
        close(fd);
        if (statvfs(rig_.apm_disk.c_str(), &v) != 0 || v.f_bavail != 0) {
            *why = "the tmpfs still has room";
            return false;
        }
        return true;
    }

    void free_disk() {
        const std::string path = rig_.apm_disk + "/" + kFillerName;
        unlink(path.c_str());
    }

    // NT$ the kiosk app's record of kept money holds (<data root>/cash/kept-money): money
    // the library read and has not handed to its host yet.
    int kept_money_recorded() const {
        std::istringstream in(rig_.main_root->read("cash/kept-money"));
        std::string line;
        int sum = 0;
        while (std::getline(in, line)) {
            long v = 0;
            if (line.compare(0, 7, "amount ") == 0 && parse_int(line.substr(7), 1, 100000, &v))
                sum += static_cast<int>(v);
        }
        return sum;
    }

    // Ends the kiosk app with SIGKILL (once; under kill_mutex_, and only while the soak
    // allows it).
    bool kill_host(const char *where) {
        std::lock_guard<std::mutex> l(kill_mutex_);
        if (!kill_allowed_ || killed_) return false;
        if (kill(host_->pid(), SIGKILL) != 0) return false;
        killed_ = true;
        kill_where_ = where;
        return true;
    }

    // After the soak killed the kiosk app: the lines it sent before it died are taken,
    // it is started again with the same data root and a fresh control channel, and the
    // session is closed by it (enable, paid-dollar calls, disable), which hands out what
    // the acceptors still hold. Money the old process had read but not handed out is
    // reported by the new one at its start; money answered to the old process and never
    // taken is reported by the cash machine when the new one opens its session.
    bool restart_host(Session &s) {
        until_done(s, "\x01");  // to the end of the dead process's lines
        host_->wait_exit(std::chrono::seconds(10));
        const std::string how = host_->ended_how();
        // Placed in the console too, for the reports read from it.
        std::ofstream(rig_.main_root->file("console.txt"), std::ios::app)
            << fmt("soak: session %d: the kiosk app was killed\n", s.id);
        say("soak", fmt("session %d: the kiosk app was killed %s (%s); started again", s.id,
                        kill_where_.c_str(), how.empty() ? "not reaped" : how.c_str()));
        s.killed = true;
        s.restarted_at = Clock::now();
        killed_ = false;
        if (!start_host(true)) return false;
        deadline_ = Clock::now() + kSessionBound;
        return send(fmt("close %d", s.id)) && until_done(s);
    }

    void stranger_to_apm(const std::string &text) {
        stranger_->send_text_to(rig_.apm_addr, 3001, text);
    }
    void stranger_to_kiosk(const std::string &text) {
        stranger_->send_text_to(rig_.kiosk_addr, 2001, text);
    }

    // The hoppers the kiosk app will use for this change, largest first.
    static std::vector<int> hoppers_for(int change) {
        std::vector<int> out;
        for (int id = 0; id < 4; ++id) {
            if (change / kCoinValues[id] > 0) out.push_back(id);
            change %= kCoinValues[id];
        }
        return out;
    }

    const Fault *pick_cash_fault(int id) {
        // Churning needs handshakes of an earlier boot: while the restart is still ahead,
        // the forced churn waits behind the next forced fault.
        if (forced_cash_.size() >= 2 && boots_ == 0 && restart_at_ > id &&
            std::string(cash_table_[static_cast<std::size_t>(forced_cash_.back())].name) ==
                "stranger churns sessions and replays")
            std::swap(forced_cash_[forced_cash_.size() - 1], forced_cash_[forced_cash_.size() - 2]);
        return pick_fault(cash_table_, &forced_cash_, 0.55);
    }

    bool cash(Session &s) {
        s.fee = pick(3, 80) * 5 + (chance(0.25) ? pick(1, 4) : 0);
        const Fault *f = pick_cash_fault(s.id);
        std::string fault = f != nullptr ? f->name : "";
        // Killed at its first note, the payment must still go on after that note.
        if (fault == "kiosk app killed at a stacked note" && s.fee <= kNoteValue)
            s.fee += kNoteValue;
        auto items = plan_money(s.fee, fault == "coins dropped together");
        int planned = 0;
        for (auto &it : items)
            for (int v : it) planned += v;
        int change = planned - s.fee;
        const bool late_change =
            fault == "change answered after 2.5 s" || fault == "change answered after 10 s";
        const bool hopper_fault = fault.compare(0, 6, "hopper") == 0;
        const bool echo = fault == "duplicated and reordered answers";
        if ((late_change || hopper_fault || echo) && change == 0) {
            items.push_back({kNoteValue});  // needs change to show: a note more than due
            items.erase(items.begin(), items.end() - 1);
            planned = kNoteValue;
            s.fee = std::min(s.fee, kNoteValue - 5);
            change = planned - s.fee;
        }
        s.via_apm =
            change > 0 && !hopper_fault &&
            (late_change || echo || fault == "stranger forges change answer" || chance(0.2));
        if (fault == "coins dropped together") count_fault(s, fault);
        const KillAt kill_at = fault == "kiosk app killed at a stacked note"    ? KillAt::Stack
                               : fault == "kiosk app killed holding kept money" ? KillAt::Hold
                                                                                : KillAt::None;
        if (kill_at == KillAt::Stack && items[0] != std::vector<int>{kNoteValue})
            items.insert(items.begin(), {kNoteValue});  // the note it is killed at comes first

        // Hopper faults go to a hopper this change uses.
        std::vector<int> used = s.via_apm ? std::vector<int>() : hoppers_for(change);
        if (unplugged_hopper1_) used.erase(std::remove(used.begin(), used.end(), 3), used.end());
        if (!used.empty() && hopper_fault) {
            int h = used[static_cast<std::size_t>(pick(0, static_cast<int>(used.size()) - 1))];
            velto_sim::HopperSim &hop = *rig_.hoppers[h];
            int coins = (change % (h == 0 ? 100000 : kCoinValues[h - 1])) / kCoinValues[h];
            if (fault == "hopper jam") {
                hop.jam_after(pick(0, std::max(0, std::min(coins, 10) - 1)));
            } else if (fault == "hopper lost finish report") {
                hop.fail_start_but_pay();
            } else if (fault == "hopper stall after start") {
                hop.stall_after_start();
            } else if (fault == "hopper silent") {
                hop.silent(true);
                silent_hopper_ = h;
            } else if (fault == "hopper loses prepare command") {
                hop.lose_next_prepare();
            } else if (fault == "hopper loses the start") {
                hop.lose_next_start();
            } else {
                hop.lose_next_start_answers();
            }
            count_fault(s, fault + fmt(" (NT$%d)", kCoinValues[h]));
        }
        s.change_late = late_change && s.via_apm;
        if (late_change && s.via_apm) {
            const auto delay =
                fault == "change answered after 10 s" ? kVeryLateChangeAnswer : kLateChangeAnswer;
            change_peer_->answer_next_after(
                std::chrono::duration_cast<std::chrono::milliseconds>(delay));
            count_fault(s, fault);
        }
        // The cash machine's data partition full for the whole session.
        bool disk_full = false;
        if (fault == "cash machine's disk full") {
            std::string why;
            disk_full = fill_disk(&why);
            if (disk_full) {
                count_fault(s, fault);
            } else {
                free_disk();
                say("soak", "the cash machine's disk could not be filled: " + why);
            }
        }
        struct DiskGuard {
            Soak *soak;
            bool on;
            ~DiskGuard() {
                if (on) soak->free_disk();
            }
        } disk_guard{this, disk_full};

        {
            std::lock_guard<std::mutex> l(kill_mutex_);
            kill_allowed_ = kill_at == KillAt::Stack;
        }
        if (!send(fmt("cash %d %d %s%s", s.id, s.fee, s.via_apm ? "apm" : "hoppers",
                      kill_at == KillAt::Hold ? " hold" : "")))
            return false;
        std::string line;
        if (!next(&line, s)) return false;
        s.enabled = line == "enabled 0";
        // The soak's watcher, for a kill at a stacked note: the moment the customer's
        // note is stacked, and up to 250 ms later.
        std::atomic<bool> watch_over{false};
        std::thread watcher;
        if (kill_at == KillAt::Stack && s.enabled) {
            // Within the kiosk app's next poll (200 ms apart): before the amount is sent,
            // on its way, or read and not yet handed out.
            const int delay = pick(0, 150);
            const std::size_t before = rig_.bill->stacked_tags().size();
            watcher = std::thread([this, &watch_over, before, delay] {
                while (!watch_over && rig_.bill->stacked_tags().size() == before)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (watch_over) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                kill_host(delay == 0 ? "as its note was stacked"
                                     : "between a stacked note and its credit");
            });
        }
        // The customer at the slot while the kiosk app polls.
        std::thread customer;
        std::atomic<bool> echo_stop{false};
        std::thread echoer, flooder;
        int echoed = 0;
        if (s.enabled) {
            customer = std::thread([&] {
                auto until = Clock::now() + std::chrono::seconds(5);
                while (Clock::now() < until &&
                       !(rig_.bill->is_enabled() && rig_.coin->is_enabled()))
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                for (std::size_t k = 0; k < items.size() && !killed_; ++k) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(pick_locked(200, 600)));
                    if (killed_) break;
                    insert(s, items[k]);
                    if (k != 0) continue;
                    stranger_during_payment(s, fault, items[k]);
                    if (fault == "stranger floods the kiosk's port")
                        flooder = std::thread([this] { flood_kiosk(); });
                    if (echo && lan_stranger_)
                        echoer = std::thread([this, &echoed, &echo_stop, since = s.start] {
                            echoed = echo_answers(since, echo_stop);
                        });
                }
            });
        }
        auto end_helpers = [&] {
            watch_over = true;
            if (watcher.joinable()) watcher.join();
            if (customer.joinable()) customer.join();
            if (flooder.joinable()) flooder.join();
            echo_stop = true;
            if (echoer.joinable()) echoer.join();
            if (echoed > 0) count_fault(s, fault);
            echoed = 0;
        };
        bool ok = until_done(s, "disable");
        {
            std::lock_guard<std::mutex> l(kill_mutex_);
            kill_allowed_ = false;  // the kiosk app is past the payment: no kill at a note
        }
        if (killed_) {
            // The customer's note was stacked when the kiosk app died: its thread stops,
            // the other helpers end with the session.
            if (customer.joinable()) customer.join();
            watch_over = true;
            if (watcher.joinable()) watcher.join();
            count_fault(s, fault);
            bool restarted = restart_host(s);
            end_helpers();
            return restarted;
        }
        if (!ok) {
            end_helpers();
            return false;
        }
        watch_over = true;
        if (watcher.joinable()) watcher.join();
        if (customer.joinable()) customer.join();
        if (kill_at == KillAt::Stack && s.enabled) {
            say("soak", fmt("session %d: no note was stacked before its credit: not killed", s.id));
            ++faults_["kiosk app not killed (no note stacked in time)"];
        }

        // Money at the last moment: just before the kiosk app disables, or while it does.
        std::thread late;
        if (fault == "last-moment coin" || fault == "last-moment note") {
            count_fault(s, fault);
            std::vector<int> item{fault == "last-moment note"
                                      ? kNoteValue
                                      : std::vector<int>{50, 10, 5, 1}[pick(0, 3)]};
            int delay = pick(0, 2) == 0 ? 0 : pick(1, 150);
            if (delay == 0) {
                insert(s, item);
            } else {
                late = std::thread([this, &s, item, delay] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                    insert(s, item);
                });
            }
        }
        // For a kill where the library holds money: a coin and a note at the last moment,
        // which the kiosk app's poll before its disable reads together: the note is
        // handed out at once, the coin's amount is read and kept by the disable exchange.
        if (kill_at == KillAt::Hold && s.enabled) {
            insert(s, {std::vector<int>{50, 10, 5, 1}[pick(0, 3)]});
            insert(s, {kNoteValue});
        }
        if (fault == "stranger forges change answer" && s.via_apm) {
            stranger_to_kiosk("return_change_ok:9:9:9:9:0$");
            count_fault(s, fault);
        }
        bool done = send("go");
        if (done && kill_at == KillAt::Hold) {
            done = until_done(s, "held");
            const int held = done ? kept_money_recorded() : 0;
            if (held > 0) {
                {
                    std::lock_guard<std::mutex> l(kill_mutex_);
                    kill_allowed_ = true;
                }
                const std::string where = fmt("while the library held NT$%d it had read", held);
                if (kill_host(where.c_str())) {
                    count_fault(s, fault);
                    if (late.joinable()) late.join();
                    bool restarted = restart_host(s);
                    end_helpers();
                    return restarted;
                }
            } else if (done) {
                say("soak", fmt("session %d: the library held no money at the kill point: not "
                                "killed",
                                s.id));
                ++faults_["kiosk app not killed (no money held)"];
            }
            done = done && send("go");
        }
        done = done && until_done(s);
        if (late.joinable()) late.join();
        end_helpers();
        if (silent_hopper_ >= 0) {
            rig_.hoppers[silent_hopper_]->silent(false);
            silent_hopper_ = -1;
        }
        return done;
    }

    int pick_locked(int lo, int hi) {
        std::lock_guard<std::mutex> l(rng_mutex_);
        return pick(lo, hi);
    }

    // The stranger's move, right after the customer's first item went in.
    void stranger_during_payment(Session &s, const std::string &fault,
                                 const std::vector<int> &item) {
        if (fault == "stranger takes paid_dollar") {
            // Right after a note went to escrow, as a thief would time it.
            if (item[0] != kNoteValue) {
                rig_.bill->tag(s.id);
                rig_.bill->insert(kNoteValue);
                // The customer still covers the fee: this note is extra money in play.
            }
            stranger_to_apm("paid_dollar$");
        } else if (fault == "stranger forges credit") {
            stranger_to_kiosk("100$");
            stranger_to_kiosk("2147483647$");
        } else if (fault == "stranger asks for change") {
            stranger_to_apm("return_change:30$");
        } else if (fault == "stranger disables acceptors") {
            stranger_to_apm("disable_payment$");
        } else if (fault == "stranger forges the kiosk's address") {
            // Untagged, and with a made-up tag: a keyed cash machine serves neither.
            forged_to_apm("disable_payment$");
            forged_to_apm("return_change:500$");
            forged_to_apm("return_change:500$k2;0123456789abcdef;7fffffff;00000000;" +
                          std::string(32, '0'));
            check_answered_once(s);
        } else if (fault == "stranger replays captured requests" ||
                   fault == "stranger replays captured answers") {
            if (replay_captured(fault == "stranger replays captured requests") == 0) return;
            if (fault == "stranger replays captured requests") check_answered_once(s);
        } else if (fault == "stranger churns sessions and replays") {
            if (churn_and_replay(s) == 0) return;
        } else if (fault != "stranger floods the kiosk's port") {
            return;
        }
        std::lock_guard<std::mutex> l(fault_mutex_);
        count_fault(s, fault);
    }

    bool card(Session &s) {
        s.fee = pick(20, 500);
        const Fault *f = pick_fault(card_table_, &forced_card_, 0.5);
        std::string fault = f != nullptr ? f->name : "";
        velto_sim::EdcSim &edc = *rig_.edc;
        edc.result_code(fault == "card declined" ? "0051" : "0000");
        s.approved_plan = fault != "card declined";
        edc.respond_after(
            fault == "card answered late"
                ? std::chrono::duration_cast<std::chrono::milliseconds>(kCardLateInTime)
            : fault == "card timed out"
                ? std::chrono::duration_cast<std::chrono::milliseconds>(kCardTooLate)
                : std::chrono::milliseconds(300));
        if (fault == "card response corrupted once") edc.bad_lrc(1);
        // A stale approval: an earlier transaction's answer (another amount) comes first.
        if (fault == "card stale approval") edc.stale_response_first(s.fee == 1 ? 2 : s.fee - 1);
        if (!fault.empty()) count_fault(s, fault);

        int acks = edc.kiosk_acks();
        std::size_t responses_before = edc.responses().size();
        int sent = edc.responses_sent();
        bool ok = send(fmt("card %d %d", s.id, s.fee)) && until_done(s);
        if (ok && fault == "card timed out") {
            // The answer goes out after the kiosk app gave up; it waits on the line until
            // the next card payment drains it.
            auto until = Clock::now() + std::chrono::seconds(15);
            while (Clock::now() < until && edc.responses_sent() == sent)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // An approval counts at the terminal once the kiosk acknowledged it; the kiosk's
        // last acknowledgement may still be on its way to the model (on a loaded machine
        // its reader can lag): an approval the kiosk app was told of was acknowledged
        // before it was told, so that one is waited for (at most 3 s).
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (auto until = Clock::now() + std::chrono::seconds(3);
             s.epay_result == 0 && edc.kiosk_acks() == acks && Clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The model sends its next response only once the kiosk acknowledged the one
        // before, so the acknowledged ones are the first of this session's responses.
        const int acked = edc.kiosk_acks() - acks;
        const std::vector<std::string> rs = edc.responses();
        for (std::size_t k = responses_before; k < rs.size() && k < responses_before + acked; ++k) {
            long amount = 0;
            if (rs[k].size() < kResultOffset + 4 || rs[k].compare(kResultOffset, 4, "0000") != 0)
                continue;
            ++s.terminal_approvals;
            s.terminal_amounts.push_back(
                parse_int(rs[k].substr(kAmountOffset, 10), 0, 2147483647L, &amount) ? amount : -1);
        }
        if (s.epay_result == 0) s.told_amounts.push_back(s.fee);
        edc.respond_after(std::chrono::milliseconds(300));
        return ok;
    }

    std::string describe(const Session &s) const {
        std::string t;
        if (s.kind == Kind::Card) {
            t = fmt("session %d: card NT$%d -> %d", s.id, s.fee, s.epay_result);
        } else if (s.kind == Kind::Close) {
            t = fmt("closing: credited NT$%lld", s.credited);
        } else {
            long long change = std::max(0LL, s.credited - s.fee);
            t = s.killed ? fmt("session %d: cash NT$%d, credited NT$%lld; the kiosk app was killed "
                               "and started again: no change paid (staff settle it from the PMS)",
                               s.id, s.fee, s.credited)
                         : fmt("session %d: cash NT$%d, credited NT$%lld, change NT$%lld via %s",
                               s.id, s.fee, s.credited, change,
                               s.via_apm ? "the cash machine" : "the hoppers");
            if (s.change_unknown > 0)
                t += fmt(", change NT$%d of unknown outcome", s.change_unknown);
            if (s.owed > 0) t += fmt(", NT$%d not paid out", s.owed);
            if (!s.enabled) t += ", acceptors not enabled";
        }
        for (const std::string &f : s.faults) t += "; " + f;
        return t;
    }

    // --- the ledger

    struct Report {
        Clock::time_point at;
        int session = 0;  // arrival session, 0 before the first
        std::string text;
        // It came after the kiosk app was killed and restarted in its arrival session.
        bool after_restart = false;
    };

    bool after_restart(int session, Clock::time_point at) const {
        for (const Session &s : sessions_)
            if (s.id == session) return s.killed && at >= s.restarted_at;
        return false;
    }

    int session_at(Clock::time_point at) const {
        int id = 0;
        for (const Session &s : sessions_)
            if (s.start <= at) id = s.id;
        return id;
    }

    static std::string message_of(const std::string &report) {
        const std::string key = "'messages':'";
        std::size_t p = report.find(key);
        if (p == std::string::npos) return "";
        p += key.size();
        std::size_t e = report.rfind("'}");
        return e == std::string::npos || e < p ? report.substr(p) : report.substr(p, e - p);
    }

    // The kiosk app's PMS reports: from its PMS listener on the LAN, or without the LAN
    // (where its PMS port is the cash machine's) from the copies in its console output,
    // placed by the session markers written there.
    std::vector<Report> main_reports() const {
        std::vector<Report> out;
        if (rig_.pms_main != nullptr) {
            for (const auto &d : rig_.pms_main->received()) {
                const int session = session_at(d.at);
                out.push_back(
                    Report{d.at, session, message_of(d.text()), after_restart(session, d.at)});
            }
            return out;
        }
        // The console holds every process of the kiosk app in turn; the soak marks where
        // it killed one.
        std::ifstream in(rig_.main_root->file("console.txt"));
        std::string line;
        int session = 0;
        bool restarted = false;
        const std::string mark = "soak: session ";
        const std::string sent = "[M]: send_pms_message(RAW): ";
        while (std::getline(in, line)) {
            std::size_t p = line.find(mark);
            if (p != std::string::npos) {
                const int id = std::atoi(line.c_str() + p + mark.size());
                if (line.find("the kiosk app was killed") != std::string::npos) {
                    restarted = true;
                } else if (id != session) {
                    restarted = false;
                }
                session = id;
                continue;
            }
            p = line.find(sent);
            if (p != std::string::npos)
                out.push_back(Report{Clock::now(), session,
                                     message_of(line.substr(p + sent.size())), restarted});
        }
        return out;
    }

    std::vector<Report> apm_reports() const {
        std::vector<Report> out;
        if (!rig_.apm_pms_received) return out;
        for (const auto &d : rig_.apm_pms_received()) {
            const int session = session_at(d.at);
            out.push_back(
                Report{d.at, session, message_of(d.text()), after_restart(session, d.at)});
        }
        std::sort(out.begin(), out.end(),
                  [](const Report &a, const Report &b) { return a.at < b.at; });
        return out;
    }

    Session *find(int id) {
        for (Session &s : sessions_)
            if (s.id == id) return &s;
        return nullptr;
    }

    // The cash session before session id (late money reported at an enable belongs to it).
    Session *cash_before(int id) {
        Session *found = nullptr;
        for (Session &s : sessions_)
            if (s.id < id && s.kind == Kind::Cash) found = &s;
        return found;
    }

    static bool starts(const std::string &t, const char *p) {
        return t.compare(0, std::strlen(p), p) == 0;
    }

    // Reads "key=<n>" out of a report text.
    static bool field(const std::string &t, const std::string &key, long *v) {
        std::size_t p = t.find(key + "=");
        if (p == std::string::npos) return false;
        char *end = nullptr;
        long x = std::strtol(t.c_str() + p + key.size() + 1, &end, 10);
        if (end == t.c_str() + p + key.size() + 1) return false;
        *v = x;
        return true;
    }

    // The ledger's figures, gathered from the PMS reports, the sessions and the models.
    struct Ledger {
        // From the PMS reports.
        int late_total = 0, unplaced_late = 0, late_answer_coins = 0, failure_reports = 0,
            card_reports = 0, unconfirmed_reports = 0, late_at_restarts = 0, undelivered_total = 0,
            unplaced_undelivered = 0, unknown_reported = 0;
        // From the sessions and the device models.
        long long credited = 0;
        int taken_notes = 0, hopper_paid = 0, host_paid = 0, terminal = 0, host_approvals = 0,
            pms_named = 0, pms_unsure = 0, taken = 0, unknown = 0, killed = 0, apm_told = 0,
            peer_paid = 0;
        std::map<int, int> stacked;  // session -> NT$ of notes stacked
    };

    int finish() {
        // A change answer still to come late (up to 10 s) is waited for, so that its
        // report is counted.
        for (int i = 0; i < 150 && change_peer_ && change_peer_->answers_pending() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(
            std::chrono::milliseconds(500));  // the last reports on their way
        std::vector<std::string> disc;
        {
            std::lock_guard<std::mutex> l(fault_mutex_);
            disc = stranger_served_;
        }
        Ledger l;
        tally_reports(l);
        check_sessions(l, disc);
        check_money_in_all(l, disc);
        check_change_peer(l, disc);
        print_ledger(l, disc);
        return disc.empty() && problems_.empty() ? 0 : 1;
    }

    // Every PMS report of both boards, counted into the ledger and placed in the session
    // it belongs to.
    void tally_reports(Ledger &l) {
        std::vector<Report> reports = main_reports();
        std::vector<Report> apm = apm_reports();
        reports.insert(reports.end(), apm.begin(), apm.end());
        for (const Report &r : reports) {
            const std::string &t = r.text;
            long v = 0;
            if (starts(t, "apm_late_money:") && field(t, "amount", &v)) {
                l.late_total += static_cast<int>(v);
                // Reported by a restarted kiosk app: its l.killed process had read the money
                // and not handed it out. Else at an enable: the money came after the
                // previous customer's payment ended.
                Session *s = r.after_restart ? find(r.session) : cash_before(r.session);
                if (s != nullptr) {
                    s->late += static_cast<int>(v);
                    if (r.after_restart) {
                        s->late_at_restart += static_cast<int>(v);
                        l.late_at_restarts += static_cast<int>(v);
                    }
                } else {
                    l.unplaced_late += static_cast<int>(v);
                }
            } else if (starts(t, "apm_undelivered_money:") && field(t, "amount", &v)) {
                // The cash machine's: amounts answered to a kiosk app process that was
                // l.killed before it took them, reported when its successor opened a session.
                l.undelivered_total += static_cast<int>(v);
                Session *s = r.after_restart ? find(r.session) : nullptr;
                if (s != nullptr) {
                    s->undelivered += static_cast<int>(v);
                } else {
                    l.unplaced_undelivered += static_cast<int>(v);
                }
            } else if (starts(t, "apm_change_unknown:") && field(t, "amount", &v)) {
                l.unknown_reported += static_cast<int>(v);
                if (Session *s = find(r.session)) s->change_unknown_reported += static_cast<int>(v);
            } else if (starts(t, "apm_late_answer:")) {
                std::size_t p = t.find("return_change_ok:");
                if (p != std::string::npos) {
                    int c[5] = {0, 0, 0, 0, 0};
                    std::sscanf(t.c_str() + p, "return_change_ok:%d:%d:%d:%d:%d", &c[0], &c[1],
                                &c[2], &c[3], &c[4]);
                    for (int k = 0; k < 4; ++k) l.late_answer_coins += std::max(0, c[k]);
                }
            } else if (starts(t, "ruva_return_n_changes:")) {
                ++l.failure_reports;
                long id = -1, paid = 0;
                Session *s = find(r.session);
                if (s != nullptr && field(t, "id", &id) && id >= 0 && id < 4 &&
                    field(t, "paid", &paid) && paid > 0)
                    s->pms_named[id] += static_cast<int>(paid);
            } else if (starts(t, "exec_hopper_return: start not confirmed:")) {
                // Nothing was counted as paid. Had the start reached the hopper, the coins
                // asked for less the remaining count came out; had it not, none did.
                ++l.unconfirmed_reports;
                long id = -1, ea = 0, left = -1;
                Session *s = find(r.session);
                if (s != nullptr && field(t, "id", &id) && id >= 0 && id < 4 &&
                    field(t, "ea", &ea) && ea > 0 && field(t, "hopper_remaining_coin", &left))
                    s->pms_unsure[id] += static_cast<int>(left >= 0 && left <= ea ? ea - left : ea);
            } else if (starts(t, "ruva_paid_epay")) {
                // The card side reports an approval it could not file ("NT$<n> approved,
                // but ...") and a response for another amount ("... result=<code> ...");
                // the latter is an approval only with result 0000.
                ++l.card_reports;
                bool approval = t.find("approved, but") != std::string::npos ||
                                (t.find("another amount") != std::string::npos &&
                                 t.find("result=0000") != std::string::npos);
                Session *s = find(r.session);
                if (s != nullptr && approval) {
                    ++s->pms_approvals;
                    // "NT$<n> approved, but ..." or "... amount=<ten digits>00 ..."
                    long amount = -1;
                    std::size_t p = t.find("NT$");
                    std::size_t q = t.find("amount=");
                    if (t.find("approved, but") != std::string::npos && p != std::string::npos)
                        amount = std::atol(t.c_str() + p + 3);
                    else if (q != std::string::npos && t.size() >= q + 7 + 10)
                        parse_int(t.substr(q + 7, 10), 0, 2147483647L, &amount);
                    s->told_amounts.push_back(amount);
                }
            }
        }
    }

    // Per session: money taken = credited + reported late + undelivered; change of unknown
    // outcome reported; each hopper's coins between what the kiosk app was told and what
    // the PMS names; card approvals in number and amount.
    void check_sessions(Ledger &l, std::vector<std::string> &disc) {
        for (int tag : rig_.bill->stacked_tags()) {
            l.stacked[tag] += kNoteValue;
            l.taken_notes += kNoteValue;
        }
        for (Session &s : sessions_) {
            l.credited += s.credited;
            l.terminal += s.terminal_approvals;
            l.host_approvals += s.host_approvals;
            if (s.kind != Kind::Card) {
                const int taken = s.coins_taken + l.stacked[s.id];
                if (taken != s.credited + s.late + s.undelivered)
                    disc.push_back(
                        fmt("session %d: the acceptors took NT$%d from its customer, "
                            "NT$%lld credited, NT$%d reported late, NT$%d undelivered",
                            s.id, taken, s.credited, s.late, s.undelivered));
            }
            // Beyond the cash machine's wait for its change peer, the outcome is l.unknown to
            // it, and it must say so.
            if (s.change_late && !s.killed && s.change_unknown == 0)
                disc.push_back(
                    fmt("session %d: change answered beyond the cash machine's wait, "
                        "but the kiosk app was not told its outcome is unknown",
                        s.id));
            if (s.change_unknown != s.change_unknown_reported)
                disc.push_back(
                    fmt("session %d: change of NT$%d of unknown outcome, NT$%d of it "
                        "reported to the PMS",
                        s.id, s.change_unknown, s.change_unknown_reported));
            for (int h = 0; h < 4; ++h) {
                l.hopper_paid += s.hopper_paid[h];
                l.host_paid += s.host_paid[h];
                l.pms_named += s.pms_named[h];
                l.pms_unsure += s.pms_unsure[h];
                int told = std::max(s.host_paid[h], s.pms_named[h]);
                if (s.hopper_paid[h] < told || s.hopper_paid[h] > told + s.pms_unsure[h])
                    disc.push_back(
                        fmt("session %d: the NT$%d hopper paid %d coins, the kiosk "
                            "app was told %d%s%s",
                            s.id, kCoinValues[h], s.hopper_paid[h], s.host_paid[h],
                            s.pms_named[h] > 0 ? fmt(", the PMS %d", s.pms_named[h]).c_str() : "",
                            s.pms_unsure[h] > 0
                                ? fmt(", up to %d more unconfirmed", s.pms_unsure[h]).c_str()
                                : ""));
            }
            std::vector<long> at_terminal = s.terminal_amounts, told = s.told_amounts;
            std::sort(at_terminal.begin(), at_terminal.end());
            std::sort(told.begin(), told.end());
            if (s.kind == Kind::Card &&
                s.terminal_approvals == s.host_approvals + s.pms_approvals && at_terminal != told) {
                std::string a, b;
                for (long x : at_terminal) a += fmt(" NT$%ld", x);
                for (long x : told) b += fmt(" NT$%ld", x);
                disc.push_back(
                    fmt("session %d: approvals acknowledged at the terminal for%s, "
                        "reported for%s",
                        s.id, a.c_str(), b.c_str()));
            }
            if (s.kind == Kind::Card && s.terminal_approvals != s.host_approvals + s.pms_approvals)
                disc.push_back(
                    fmt("session %d: %d card approval(s) acknowledged at the terminal, "
                        "%d reported to the kiosk app, %d to the PMS",
                        s.id, s.terminal_approvals, s.host_approvals, s.pms_approvals));
        }
    }

    // In all: every note stacked belongs to a session, every late or undelivered amount
    // to a cash session, and the acceptors' take equals what was credited or reported.
    void check_money_in_all(Ledger &l, std::vector<std::string> &disc) {
        for (const auto &kv : l.stacked) {
            if (find(kv.first) == nullptr)
                disc.push_back(
                    fmt("NT$%d of notes stacked for no session (tag %d)", kv.second, kv.first));
        }
        if (l.unplaced_late > 0)
            disc.push_back(fmt("NT$%d reported late before any cash session", l.unplaced_late));
        if (l.unplaced_undelivered > 0)
            disc.push_back(
                fmt("NT$%d reported undelivered by the cash machine outside a "
                    "restart of the kiosk app",
                    l.unplaced_undelivered));
        l.taken = rig_.bill->stacked_value() + rig_.coin->taken_value();
        if (l.taken != l.credited + l.late_total + l.undelivered_total)
            disc.push_back(
                fmt("in all: the acceptors took NT$%d, NT$%lld credited, NT$%d reported "
                    "late, NT$%d undelivered",
                    l.taken, l.credited, l.late_total, l.undelivered_total));
        for (const Session &s : sessions_) {
            l.unknown += s.change_unknown;
            l.killed += s.killed ? 1 : 0;
        }
    }

    // The change peer's coins = what the kiosk app was told + late answers reported.
    void check_change_peer(Ledger &l, std::vector<std::string> &disc) {
        for (const Session &s : sessions_) l.apm_told += s.apm_change_coins;
        l.peer_paid = change_peer_ ? change_peer_->coins_paid() : 0;
        if (l.peer_paid != l.apm_told + l.late_answer_coins)
            disc.push_back(
                fmt("the cash machine's change peer paid %d coins, the kiosk app was "
                    "told %d, late answers reported to the PMS name %d",
                    l.peer_paid, l.apm_told, l.late_answer_coins));
    }

    void print_ledger(const Ledger &l, const std::vector<std::string> &disc) {
        int run = 0;
        for (const Session &s : sessions_)
            if (s.kind != Kind::Close) ++run;
        say_plain("");
        say_plain(fmt("soak: seed %llu", static_cast<unsigned long long>(opts_.seed)));
        say_plain(fmt("sessions run: %d of %d", run, opts_.sessions));
        say_plain("faults injected:");
        if (faults_.empty()) say_plain("  none");
        for (const auto &kv : faults_) say_plain(fmt("  %-40s %d", kv.first.c_str(), kv.second));
        if (!skipped_.empty()) say_plain("faults not injected in this run:");
        for (const auto &kv : skipped_)
            say_plain(fmt("  %s: %s", kv.first.c_str(), kv.second.c_str()));
        say_plain(fmt("money taken in by the acceptors:      NT$%d (notes NT$%d, coins NT$%d)",
                      l.taken, rig_.bill->stacked_value(), rig_.coin->taken_value()));
        say_plain(fmt("money credited to customers:          NT$%lld", l.credited));
        say_plain(
            fmt("money reported late to the PMS:       NT$%d (NT$%d by a restarted kiosk app)",
                l.late_total, l.late_at_restarts));
        say_plain(
            fmt("money reported undelivered:           NT$%d (by the cash machine; the kiosk "
                "app was killed %d times)",
                l.undelivered_total, l.killed));
        say_plain(fmt("coins paid out by the hoppers:        %d", l.hopper_paid));
        say_plain(
            fmt("coins reported paid:                  %d (and %d named in PMS failure "
                "reports; %d failure reports)",
                l.host_paid, l.pms_named, l.failure_reports));
        say_plain(
            fmt("payouts with an unconfirmed start:    %d (reported to the PMS, up to %d "
                "coins unseen)",
                l.unconfirmed_reports, l.pms_unsure));
        say_plain(
            fmt("coins paid by the change peer:        %d (reported paid %d, in late "
                "answers %d)",
                l.peer_paid, l.apm_told, l.late_answer_coins));
        say_plain(fmt("change of unknown outcome:            NT$%d (reported to the PMS NT$%d)",
                      l.unknown, l.unknown_reported));
        say_plain(fmt("card approvals at the terminal:       %d", l.terminal));
        say_plain(fmt("approvals reported to the host:       %d (and %d card reports to the PMS)",
                      l.host_approvals, l.card_reports));
        if (stranger_) {
            std::map<std::string, int> got;
            for (const auto &d : stranger_->received()) ++got[d.text()];
            std::string t;
            for (const auto &kv : got) t += fmt(" \"%s\" x%d", kv.first.c_str(), kv.second);
            say_plain("answers the stranger received:       " + (t.empty() ? " none" : t));
        }
        if (churn_handshakes_ + churn_requests_ > 0)
            say_plain(
                fmt("the stranger's churns replayed:       %d handshakes (3 times each) "
                    "and %d requests",
                    churn_handshakes_, churn_requests_));
        if (flooded_ > 0)
            say_plain(
                fmt("the stranger's floods:                %d datagrams to the kiosk's "
                    "port",
                    flooded_));
        for (const std::string &p : problems_) say_plain("PROBLEM: " + p);
        say_plain(fmt("discrepancies: %zu", disc.size()));
        for (const std::string &d : disc) say_plain("  " + d);
        say_plain("  consoles: " + rig_.main_root->file("console.txt") + ", " +
                  rig_.apm_root->file("console.txt"));
    }

    SoakRig rig_;  // the cash machine changes with its restart
    SoakOptions opts_;
    std::mt19937_64 rng_;
    std::mutex rng_mutex_, coin_mutex_, fault_mutex_;
    std::unique_ptr<LineChannel> ch_;
    std::unique_ptr<RoleProcess> host_;
    std::unique_ptr<velto_sim::UdpPeer> stranger_;
    std::unique_ptr<velto_sim::ChangePeerSim> change_peer_;
    std::vector<Session> sessions_;
    std::map<std::string, int> faults_;
    std::vector<std::string> problems_;
    std::vector<int> forced_cash_, forced_card_;
    std::vector<std::string> stranger_served_;  // requests of the stranger the cash machine served
    std::unique_ptr<velto_sim::LanStranger> lan_stranger_;  // the two-board LAN as root only
    std::unique_ptr<velto_sim::UdpPeer> forger_;            // without it: the kiosk app's address
    Clock::time_point deadline_{};
    int paid_before_[4] = {0, 0, 0, 0};
    int log_gone_at_ = 0, log_back_at_ = 0, unplug_at_ = 0, restart_at_ = 0;
    int boots_ = 0;                               // restarts of the cash machine so far
    std::vector<Fault> cash_table_, card_table_;  // the faults this run injects
    std::vector<std::pair<std::string, std::string>> skipped_;  // and those it does not, why
    std::vector<velto_sim::Captured> hoard_archive_;  // hoarded before the link was made anew
    std::set<std::string> answered_twice_;            // answer tags said to be twice
    int churn_handshakes_ = 0, churn_requests_ = 0, flooded_ = 0;
    // A kill of the kiosk app: allowed only at the session's kill point.
    std::mutex kill_mutex_;
    bool kill_allowed_ = false;
    std::atomic<bool> killed_{false};
    std::string kill_where_;
    bool unplugged_hopper1_ = false;
    int silent_hopper_ = -1;
};

}  // namespace

int run_soak(const SoakRig &rig, const SoakOptions &options) {
    Soak soak(rig, options);
    return soak.run();
}

int run_soak_host() {
    Host host(kChildControlFd);
    return host.run();
}

}  // namespace kiosk
