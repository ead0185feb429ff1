// velto-kiosk: the simulated kiosk.
//
//   velto-kiosk demo    [--data-root DIR]   a scripted customer, end to end
//   velto-kiosk devices [--data-root DIR]   devices and peers only, driven from stdin
//   velto-kiosk soak [SESSIONS] [--seed N] [--no-key] [--data-root DIR]
//                                           randomized sessions with faults; the ledger
//                                           (--no-key: the cash channel without its key)
//   velto-kiosk panel [--port N] [--listen ADDR] [--host] [--data-root DIR]
//                                           the devices mode with its front panel in a
//                                           browser (--host: the demo's kiosk app runs
//                                           and the panel's user is the customer)
//   velto-kiosk demo --panel [--port N] [--listen ADDR]
//                                           the demo, watched on the front panel
//   velto-kiosk --version                   the library's build version
//
// This process holds the nine device models on pseudo-terminals, the PMS listeners and
// the change-info server. The cash machine (APM role) runs as the velto-cash-machine
// program, as on a kiosk board, and, in the demo, the kiosk application's host program
// (main role) as this binary started again. As root the two roles are two boards on one LAN: this
// process and the host program live in a network namespace of their own (10.77.0.1), the cash
// machine in another (10.77.0.2), joined by a veth pair; each board has its own loopback for its
// PMS. Without namespaces everything shares the machine's loopback. The soak run as root
// also gets a mount namespace of its own, in which the cash machine's data root is a
// small tmpfs (its data partition, which the soak fills).
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account.h"
#include "kiosk.h"
#include "panel.h"
#include "role_process.h"
#include "soak.h"
#include "velto_sim/change_info_server.h"
#include "velto_sim/change_peer.h"
#include "velto_sim/data_root.h"
#include "velto_api.h"
#include "velto_sim/kiosk_devices.h"
#include "velto_sim/lan.h"
#include "velto_sim/pms_listener.h"

namespace kiosk {
namespace {

using namespace std::chrono_literals;

constexpr char kKioskAddr[] = "10.77.0.1";     // the kiosk application's board
constexpr char kApmAddr[] = "10.77.0.2";       // the cash machine's board
constexpr char kStrangerAddr[] = "10.77.0.3";  // another machine on the kiosk's LAN
constexpr char kTicket[] = "PARK-2026-0042";
constexpr int kHopperLoad = 100;  // coins in each hopper at the start
constexpr int kPanelPort = 8080;  // the front panel's default port
// The cash machine's change peer on the kiosk app's board while the panel runs.
constexpr std::uint16_t kPanelChangePeerPort = 3101;
// The cash machine's data partition in the soak run (as root): a tmpfs this small, so
// that filling it is quick. It holds the cash machine's config, logs and console.
constexpr char kApmDiskSize[] = "size=4m,mode=0755";
// How long the cash machine may take to come up (about 14 s of fixed pauses).
constexpr auto kCashMachineStartup = std::chrono::seconds(60);

void usage() {
    std::fprintf(stderr,
                 "usage: velto-kiosk demo [--data-root DIR]\n"
                 "       velto-kiosk devices [--data-root DIR]\n"
                 "       velto-kiosk soak [SESSIONS] [--seed N] [--no-key] [--data-root DIR]\n"
                 "       velto-kiosk panel [--port N] [--listen ADDR] [--host] [--data-root DIR]\n"
                 "       velto-kiosk demo --panel [--port N] [--listen ADDR] [--data-root DIR]\n"
                 "       velto-kiosk --version\n");
}

// Set for the soak run, whose account holds one line per session instead.
std::atomic<bool> g_quiet_pms{false};
// The front panel, while it runs: it hears of every PMS report and upload.
std::atomic<Panel *> g_panel{nullptr};

// A PMS that prints every report as it arrives.
class PrintingPms : public velto_sim::PmsListener {
  public:
    PrintingPms(std::uint16_t port, const char *from) : velto_sim::PmsListener(port), from_(from) {}
    ~PrintingPms() override { stop(); }

  protected:
    void on_datagram(const velto_sim::Datagram &d) override {
        if (Panel *p = g_panel.load()) p->pms(from_, d.text());
        if (g_quiet_pms) return;
        say("PMS", std::string("from the ") + from_ + ": " + d.text());
    }

  private:
    const char *from_;
};

struct Options {
    std::string mode;
    std::string data_root;
    SoakOptions soak;
    bool panel = false;                // the front panel runs (panel, demo --panel)
    bool host = false;                 // panel --host: the demo's kiosk app runs
    int port = kPanelPort;             // the panel's port (0: any free one)
    std::string listen = "127.0.0.1";  // the panel's address
    bool port_given = false, listen_given = false;
};

// Runs a program (argv[0] found in PATH) and waits for it; true when it exited 0.
bool run_program(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class Kiosk {
  public:
    // lan: this process runs in a network namespace of its own, the kiosk app's board.
    // own_mounts: and in a mount namespace of its own (soak run as root).
    Kiosk(const Options &o, bool lan, bool own_mounts)
        : opts_(o), lan_(lan), own_mounts_(own_mounts) {}

    // The cash machine is stopped first; a tmpfs data root is copied to the disk (the
    // same path) before it goes, so that its logs and console stay for reading.
    ~Kiosk() {
        apm_.reset();
        if (apm_disk_.empty()) return;
        const std::string saved = top_ + "/apm.saved";
        bool copied = run_program({"cp", "-a", apm_disk_, saved});
        if (umount2(apm_disk_.c_str(), MNT_DETACH) != 0) return;
        if (copied && rmdir(apm_disk_.c_str()) == 0 &&
            rename(saved.c_str(), apm_disk_.c_str()) == 0)
            return;
        say_plain("the cash machine's data root could not be kept: " + saved);
    }

    // Everything up to a running cash machine. False (with the reason printed) when the
    // kiosk could not be set up.
    bool start() {
        if (!lan_ && geteuid() == 0) {
            say_plain(
                "network namespaces are not available: both roles share this machine's "
                "loopback, and the PMS of the kiosk app is not simulated");
        } else if (!lan_) {
            say_plain(
                "not root: both roles share this machine's loopback, and the PMS of the "
                "kiosk app is not simulated (run as root for the two-board LAN)");
        }
        if (!make_roots()) return false;
        if (Panel *p = g_panel.load()) {
            p->set_roots(main_root_->path(), apm_root_->path());
            p->set_phase("starting: the cash machine comes up (about 14 s)", false);
        }
        start_devices();

        const std::string program = RoleProcess::cash_machine_program();
        if (program.empty()) {
            say_plain(
                "velto-cash-machine not found (built with velto-kiosk, installed next to it, "
                "or in PATH)");
            return false;
        }
        say("simulator", "cash machine starting (" + program + " --data-root " + apm_root_->path() +
                             std::string(lan_ ? std::string(", board ") + kApmAddr : "") + ")");
        say("cash machine",
            "ruva_init_apm_api: bill and coin acceptors (about 14 s of fixed pauses)");
        if (!start_cash_machine(false, nullptr)) {
            say_plain("the cash machine could not be started");
            return false;
        }
        // The kiosk app's PMS (127.0.0.1:3001). Without namespaces that port belongs to
        // the cash machine's socket.
        if (lan_)
            pms_main_.reset(new PrintingPms(velto_sim::PmsListener::kMainRolePort, "kiosk app"));
        change_info_.reset(new velto_sim::ChangeInfoServer(kiosk_addr()));
        change_info_->on_request([](const velto_sim::HttpRequest &r) {
            std::string text;
            for (const auto &kv : r.form())
                text += (text.empty() ? "" : " ") + kv.first + "=" + kv.second;
            if (Panel *p = g_panel.load()) p->upload(text);
            say("change-info", "upload: " + text);
        });
        if (opts_.panel) {
            change_peer_.reset(
                new velto_sim::ChangePeerSim(kiosk_addr(), kPanelChangePeerPort, channel_key()));
            if (Panel *p = g_panel.load()) p->set_change_peer(change_peer_.get());
        }
        if (!apm_->wait_ready(kCashMachineStartup)) {
            say_plain("the cash machine did not come up; its console: " +
                      apm_root_->file("console.txt"));
            return false;
        }
        say("cash machine",
            "ruva_init_apm_api -> 0; serving the kiosk app (ruva_process_shared_apm)");
        if (Panel *p = g_panel.load()) {
            p->set_connection(connection_lines());
            p->set_phase("ready", true);
        }
        return true;
    }

    int demo() {
        dev_.qr.present(kTicket);
        say("customer", std::string("arrives with parking ticket ") + kTicket);
        std::unique_ptr<RoleProcess> started = start_demo_host();
        if (!started) return 1;
        RoleProcess &host = *started;
        std::atomic<bool> done{false};
        std::thread customer([&] { pay_cash(done); });
        std::thread printer([&] { watch_printer(done); });
        int status = host.wait_exit(300s);
        done = true;
        customer.join();
        printer.join();
        std::this_thread::sleep_for(300ms);  // the last reports on their way
        if (Panel *p = g_panel.load()) p->set_phase("the demo's kiosk app has ended", true);
        int result = summary(status);
        if (opts_.panel) {
            say_plain("the panel stays open: type quit (or end the input) to end");
            std::string line;
            while (std::getline(std::cin, line)) {
                if (!command(line)) break;
            }
        }
        return result;
    }

    // The panel's run: the devices mode, and with --host the demo's kiosk app taking one
    // payment from the panel's user (no scripted customer).
    int panel() {
        if (Panel *p = g_panel.load()) p->set_card_from_panel(true);
        if (!opts_.host) return devices();
        std::unique_ptr<RoleProcess> started = start_demo_host();
        if (!started) return 1;
        RoleProcess &host = *started;
        say("simulator", std::string("the demo's kiosk app runs: hold up the ticket ") + kTicket +
                             ", pay NT$" + std::to_string(kCashFee) +
                             " in cash, then the card payment of NT$" + std::to_string(kCardFee));
        std::atomic<bool> quit{false};
        std::thread waiter([&] {
            while (!quit) {
                const int status = host.wait_exit(500ms);
                if (status == -1 && host.alive()) continue;
                say("simulator", "the kiosk app has ended (" + host.ended_how() + ")");
                if (Panel *p = g_panel.load())
                    p->set_phase(status == 0 ? "the kiosk app took its payments"
                                             : "the kiosk app ended with a failure",
                                 true);
                return;
            }
        });
        int r = devices();
        quit = true;
        waiter.join();
        return r;  // a kiosk app still running is ended with its RoleProcess
    }

    int soak() {
        SoakRig rig;
        rig.lan = lan_;
        rig.kiosk_addr = kiosk_addr();
        rig.apm_addr = apm_addr();
        rig.stranger_addr = lan_ ? kStrangerAddr : "127.0.0.2";
        rig.main_root = main_root_.get();
        rig.apm_root = apm_root_.get();
        velto_sim::HopperSim *hoppers[4] = {&dev_.hopper50, &dev_.hopper10, &dev_.hopper5,
                                            &dev_.hopper1};
        std::copy(hoppers, hoppers + 4, rig.hoppers);
        rig.bill = &dev_.bill;
        rig.coin = &dev_.coin;
        rig.edc = &dev_.edc;
        rig.printer = &dev_.printer;
        rig.pms_main = pms_main_.get();
        rig.apm_pms_received = [this] {
            std::vector<velto_sim::Datagram> all;
            for (const auto &p : retired_pms_apm_) {
                std::vector<velto_sim::Datagram> r = p->received();
                all.insert(all.end(), r.begin(), r.end());
            }
            if (pms_apm_) {
                std::vector<velto_sim::Datagram> r = pms_apm_->received();
                all.insert(all.end(), r.begin(), r.end());
            }
            return all;
        };
        rig.apm = apm_.get();
        rig.restart_cash_machine = [this](bool squatter, std::string *what) {
            return restart_cash_machine(squatter, what);
        };
        rig.apm_disk = apm_disk_;
        rig.apm_disk_why = apm_disk_why_;
        return run_soak(rig, opts_.soak);
    }

    int devices() {
        print_connection();
        say_plain(
            "commands: note <100|200|500|1000>, coin <1|5|10|50>..., scan <text>, "
            "card approve, card decline [code], status, pms, pages, help, quit");
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!command(line)) break;
        }
        if (std::cin.eof()) {
            say_plain("standard input closed; running until interrupted (Ctrl-C)");
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGINT);
            sigaddset(&set, SIGTERM);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            int sig = 0;
            sigwait(&set, &sig);
        }
        return 0;
    }

    velto_sim::KioskDevices &devices_for_panel() { return dev_; }

  private:
    // The demo's kiosk app (main role) on the kiosk app's board; null (said why) when it
    // could not be started.
    std::unique_ptr<RoleProcess> start_demo_host() {
        std::vector<std::string> env = {"VELTO_DATA_ROOT=" + main_root_->path(),
                                        std::string("VELTO_APM_HOST=") + apm_addr(),
                                        std::string(kTicketEnv) + "=" + kTicket};
        std::unique_ptr<RoleProcess> host(
            new RoleProcess("host", env, main_root_->file("console.txt"), RoleOptions()));
        if (host->started()) return host;
        say_plain("the kiosk app could not be started");
        return nullptr;
    }

    // Starts the cash machine (velto-cash-machine) on its board. With squatter, another
    // process's socket holds UDP port 3001 on that board before the program starts
    // (kept in *squatter_fd). False when the process could not be started.
    bool start_cash_machine(bool squatter, int *squatter_fd) {
        std::vector<std::string> env = {"VELTO_DATA_ROOT=" + apm_root_->path(),
                                        std::string("VELTO_CHANGEINFO_HOST=") + kiosk_addr(),
                                        std::string("VELTO_APM_ALLOW=") + kiosk_addr()};
        // The soak run gives the cash machine a change peer on the kiosk app's board.
        if (opts_.mode == "soak")
            env.push_back(std::string("VELTO_APM_CHANGE_HOST=") + kiosk_addr() + ":" +
                          std::to_string(kSoakChangePeerPort));
        // With the panel, a change peer whose answer the panel can make late.
        if (opts_.panel)
            env.push_back(std::string("VELTO_APM_CHANGE_HOST=") + kiosk_addr() + ":" +
                          std::to_string(kPanelChangePeerPort));
        RoleOptions ro;
        ro.own_netns = lan_;
        ro.console_append = starts_ > 0;  // a restart adds to the console
        ro.network_setup = [this, squatter, squatter_fd](pid_t pid) {
            if (!wire(pid)) return false;
            if (!squatter) return true;
            auto take_port = [squatter_fd] { *squatter_fd = squat_udp(3001); };
            if (lan_) return velto_sim::run_in_netns(pid, take_port) && *squatter_fd >= 0;
            take_port();
            return *squatter_fd >= 0;
        };
        ++starts_;
        apm_ =
            RoleProcess::cash_machine(apm_root_->path(), env, apm_root_->file("console.txt"), ro);
        return apm_->started();
    }

    // A UDP socket on every address's port, as another program holding the port would
    // have it; -1 when it could not be bound.
    static int squat_udp(std::uint16_t port) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // Ends the running cash machine as its service manager would (SIGTERM, then SIGKILL
    // after 10 s) and takes its board's link down, so that the next start wires a new one.
    void stop_cash_machine() {
        if (apm_ && apm_->alive()) {
            kill(apm_->pid(), SIGTERM);
            if (apm_->wait_exit(10s) == -1 && apm_->alive()) {
                kill(apm_->pid(), SIGKILL);
                apm_->wait_exit(10s);
            }
        }
        apm_.reset();
        if (!lan_) return;
        // The cash machine's PMS listener lived in its namespace: its reports are kept.
        if (pms_apm_) retired_pms_apm_.push_back(std::move(pms_apm_));
        velto_sim::LanLink link;
        run_program({"ip", "link", "del", link.local_if});
        for (int i = 0; i < 100 && if_nametoindex(link.local_if.c_str()) != 0; ++i)
            std::this_thread::sleep_for(50ms);
    }

    // The cash machine restarted mid-run. With squatter, the first start meets another
    // process on UDP port 3001 and must end its start-up (exit status 255, its log line
    // "SVR_UDP: port 3001 is taken by another process"); then it starts properly. The
    // running cash machine, or null (what says why).
    RoleProcess *restart_cash_machine(bool squatter, std::string *what) {
        stop_cash_machine();
        if (squatter) {
            int fd = -1;
            bool started = start_cash_machine(true, &fd);
            int status = started ? apm_->wait_exit(kCashMachineStartup) : -1;
            std::string how = apm_ ? apm_->ended_how() : "";
            if (fd >= 0) close(fd);
            if (!started) {
                *what = "the cash machine could not be started beside the port squatter";
                return nullptr;
            }
            const std::string line = "SVR_UDP: port 3001 is taken by another process";
            bool logged = false;
            for (const std::string &f : apm_root_->list("log"))
                if (apm_root_->read("log/" + f).find(line) != std::string::npos) logged = true;
            stop_cash_machine();
            if (status != 255 || !logged) {
                *what = "with UDP port 3001 taken, the cash machine ended with " +
                        (how.empty() ? std::string("no end in time") : how) +
                        (logged ? "" : ", without the log line \"" + line + "\"");
                return nullptr;
            }
            *what = "with UDP port 3001 taken, the cash machine ended its start-up (" + how +
                    ", logged \"" + line + "\")";
        }
        if (!start_cash_machine(false, nullptr) || !apm_->wait_ready(kCashMachineStartup)) {
            *what = "the cash machine did not come back" + (apm_ && !apm_->ended_how().empty()
                                                                ? " (" + apm_->ended_how() + ")"
                                                                : std::string());
            return nullptr;
        }
        return apm_.get();
    }

    const char *kiosk_addr() const { return lan_ ? kKioskAddr : "127.0.0.1"; }
    const char *apm_addr() const { return lan_ ? kApmAddr : "127.0.0.1"; }

    bool make_roots() {
        std::string top = opts_.data_root;
        if (top.empty()) {
            char tmpl[] = "/tmp/velto-kiosk-XXXXXX";
            if (mkdtemp(tmpl) == nullptr) {
                std::perror("velto-kiosk: data root");
                return false;
            }
            top = tmpl;
        } else if (mkdir(top.c_str(), 0755) != 0 && errno != EEXIST) {
            std::perror(top.c_str());
            return false;
        }
        top_ = top;
        // One simulated kiosk per data root: a second one would take the first one's
        // files (and, in a soak run, its cash machine's tmpfs) from under it.
        lock_fd_ = open((top + "/.velto-kiosk.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
            say_plain("velto-kiosk: " + top + " is the data root of another running velto-kiosk");
            return false;
        }
        if (opts_.mode == "soak") mount_apm_disk(top + "/apm");
        // Each board has its own data root with its own config.ini.
        main_root_.reset(new velto_sim::DataRoot(top + "/kiosk", false));
        apm_root_.reset(new velto_sim::DataRoot(top + "/apm", false));
        main_root_->keep();
        apm_root_->keep();
        return share_channel_key();
    }

    // The cash machine's data root on a small tmpfs of its own (the soak run as root, in
    // its own mount namespace, which ends with the run): its data partition, which the
    // soak fills. Else apm_disk_why_ says why not.
    void mount_apm_disk(const std::string &dir) {
        if (!own_mounts_) {
            apm_disk_why_ = geteuid() == 0 ? "no mount namespace for a tmpfs"
                                           : "not root: no tmpfs can be mounted";
            return;
        }
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            apm_disk_why_ = dir + ": " + std::strerror(errno);
            return;
        }
        // A data root left by an earlier run with --data-root stays below the mount.
        if (mount("velto-apm", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, kApmDiskSize) != 0) {
            apm_disk_why_ = std::string("tmpfs: ") + std::strerror(errno);
            return;
        }
        apm_disk_ = dir;
    }

    // The two boards' shared cash-channel key: a fresh one for each run, written into
    // each board's settings file (readable by its owner only), never shown. A host
    // application pointed at the kiosk app's data root reads it from there. The soak run
    // with --no-key writes none (and removes one an earlier run left).
    bool share_channel_key() {
        if (opts_.mode == "soak" && opts_.soak.no_key) {
            for (const velto_sim::DataRoot *root : {main_root_.get(), apm_root_.get()}) {
                const std::string path = root->file("config/velto.conf");
                if (unlink(path.c_str()) != 0 && errno != ENOENT) {
                    say_plain("velto-kiosk: cannot remove " + path);
                    return false;
                }
            }
            return true;
        }
        unsigned char key[32];
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        bool got = fd >= 0 && read(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key);
        if (fd >= 0) close(fd);
        if (!got) {
            say_plain("velto-kiosk: no random bytes for the cash channel's key");
            return false;
        }
        char line[96];
        int n = std::snprintf(line, sizeof line, "VELTO_APM_KEY=");
        for (unsigned char b : key)
            n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%02x", b);
        std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "\n");
        for (const velto_sim::DataRoot *root : {main_root_.get(), apm_root_.get()}) {
            const std::string path = root->file("config/velto.conf");
            int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            bool ok =
                out >= 0 && fchmod(out, 0600) == 0 &&
                write(out, line, std::strlen(line)) == static_cast<ssize_t>(std::strlen(line));
            if (out >= 0) close(out);
            if (!ok) {
                say_plain("velto-kiosk: cannot write " + path);
                return false;
            }
        }
        return true;
    }

    // The cash channel's key as share_channel_key() wrote it for the boards ("" when none),
    // for the simulated peers that take part in the channel. Never shown.
    std::string channel_key() const {
        std::istringstream conf(apm_root_->read("config/velto.conf"));
        std::string line;
        const std::string name = "VELTO_APM_KEY=";
        while (std::getline(conf, line))
            if (line.compare(0, name.size(), name) == 0) return line.substr(name.size());
        return "";
    }

    void start_devices() {
        for (auto *h : {&dev_.hopper50, &dev_.hopper10, &dev_.hopper5, &dev_.hopper1})
            h->load(kHopperLoad);
        dev_.qr.on_scan([](const std::string &code) {
            if (Panel *p = g_panel.load()) p->scanned(code);
            say("customer", "holds the ticket's QR code to the scanner (" + code + ")");
        });
        dev_.write_config(*main_root_, velto_sim::KioskDevices::Board::Main);
        dev_.write_config(*apm_root_, velto_sim::KioskDevices::Board::Apm);
        say("simulator", "nine devices on pseudo-terminals; kiosk app's config " +
                             main_root_->file("config/config.ini") + ", cash machine's " +
                             apm_root_->file("config/config.ini"));
    }

    // Joins the cash machine's namespace to this one and sets up its PMS there.
    bool wire(pid_t pid) {
        if (!lan_) {
            // One namespace: the listener of the first start serves every restart.
            if (!pms_apm_)
                pms_apm_.reset(
                    new PrintingPms(velto_sim::PmsListener::kApmRolePort, "cash machine"));
            return true;
        }
        velto_sim::LanLink link;
        link.local_addr = kKioskAddr;
        link.peer_addr = kApmAddr;
        if (!velto_sim::wire_lan(pid, link)) return false;
        return velto_sim::run_in_netns(pid, [this] {
            pms_apm_.reset(new PrintingPms(velto_sim::PmsListener::kApmRolePort, "cash machine"));
        });
    }

    // The customer at the cash slot: waits until both acceptors take money, then pays.
    void pay_cash(const std::atomic<bool> &done) {
        while (!done && !(dev_.bill.is_enabled() && dev_.coin.is_enabled()))
            std::this_thread::sleep_for(50ms);
        if (done) return;
        std::this_thread::sleep_for(500ms);
        say("customer", "inserts a NT$100 note");
        dev_.bill.insert(kNote);
        for (int c : kCoins) {
            std::this_thread::sleep_for(1500ms);
            say("customer", "drops a NT$" + std::to_string(c) + " coin");
            dev_.coin.insert(c);
        }
    }

    // Tells when the printer cuts a page.
    void watch_printer(const std::atomic<bool> &done) {
        int seen = 0;
        while (!done) {
            int cuts = dev_.printer.cuts();
            for (; seen < cuts; ++seen) {
                say("printer", "cuts page " + std::to_string(seen + 1) + "; the customer takes it");
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    int summary(int host_status) {
        int problems = host_status == 0 ? 0 : 1;
        auto check = [&](bool ok, const std::string &what) {
            if (!ok) {
                ++problems;
                say("simulator", "UNEXPECTED: " + what);
            }
        };
        int coins_taken = 0;
        for (int c : kCoins) coins_taken += c;
        check(dev_.bill.stacked_value() == kNote, "the bill acceptor did not stack the note");
        check(dev_.coin.taken_value() == coins_taken, "the coin acceptor did not take the coins");
        const int change = kNote + coins_taken - kCashFee;
        check(dev_.hopper10.paid_out() == change / 10 &&
                  dev_.hopper5.paid_out() == change % 10 / 5 && dev_.hopper50.paid_out() == 0 &&
                  dev_.hopper1.paid_out() == 0,
              "the hoppers did not pay the expected change");
        check(dev_.edc.records().size() == 1, "the card terminal did not see one payment");
        if (pms_main_) {
            check(!pms_main_->with_flag("watchdog").empty(), "no watchdog report reached the PMS");
            check(pms_main_->with_flag("payment").size() == 1, "no payment report reached the PMS");
        }
        std::vector<std::string> card_files;
        for (const std::string &day : main_root_->list("epay")) {
            for (const std::string &f : main_root_->list("epay/" + day)) {
                card_files.push_back(main_root_->file("epay/" + day + "/" + f));
            }
        }
        check(card_files.size() == 1, "no card result file");
        // The e-invoice (a bar code and two QR codes) and the order ticket, each cut.
        std::vector<velto_sim::PrinterDiagnostic> diagnostics;
        std::vector<velto_sim::PrintedPage> pages = dev_.printer.flush(&diagnostics);
        check(pages.size() == 2 && pages[0].cut && pages[1].cut,
              "the printer did not cut two pages");
        if (pages.size() == 2) {
            check(pages[0].barcodes.size() == 1 && pages[0].qrcodes.size() == 2,
                  "the e-invoice lacks its bar code or QR codes");
            check(pages[1].all_text().find("A0042") != std::string::npos,
                  "the order ticket lacks its order number");
        }
        for (const auto &d : diagnostics) {
            say("printer", "offset " + std::to_string(d.offset) + ": " + d.message);
        }

        say_plain("");
        say_plain(problems == 0
                      ? "The simulated kiosk ran every step as expected."
                      : "The simulated kiosk found " + std::to_string(problems) + " problem(s).");
        say_plain("  devices: bill acceptor stacked NT$" +
                  std::to_string(dev_.bill.stacked_value()) + ", coin acceptor took NT$" +
                  std::to_string(dev_.coin.taken_value()) + "; hoppers hold " +
                  std::to_string(dev_.hopper50.coins()) + " x NT$50, " +
                  std::to_string(dev_.hopper10.coins()) + " x NT$10, " +
                  std::to_string(dev_.hopper5.coins()) + " x NT$5, " +
                  std::to_string(dev_.hopper1.coins()) + " x NT$1");
        for (const std::string &f : main_root_->list("log")) {
            say_plain("  kiosk app's log file:    " + main_root_->file("log/" + f));
        }
        for (const std::string &f : apm_root_->list("log")) {
            say_plain("  cash machine's log file: " + apm_root_->file("log/" + f));
        }
        std::vector<std::string> xml_files = main_root_->list("xml");
        check(xml_files.size() == 1, "no e-invoice XML file");
        for (const std::string &f : xml_files) {
            say_plain("  e-invoice XML file:      " + main_root_->file("xml/" + f));
        }
        for (const std::string &f : card_files) say_plain("  card result file:        " + f);
        for (const std::string &f : render(pages)) say_plain("  printed page:            " + f);
        say_plain("  consoles:                " + main_root_->file("console.txt") + ", " +
                  apm_root_->file("console.txt"));
        return problems == 0 ? 0 : 1;
    }

    // Draws every page the printer has put out so far into <kiosk root>/prints/.
    std::vector<std::string> render_prints() { return render(dev_.printer.flush()); }

    std::vector<std::string> render(const std::vector<velto_sim::PrintedPage> &pages) {
        std::vector<std::string> files;
        const std::string dir = main_root_->file("prints");
        mkdir(dir.c_str(), 0755);
        for (std::size_t i = 0; i < pages.size(); ++i) {
            std::string path = dir + "/page-" + std::to_string(++pages_drawn_) + ".png";
            std::string error;
            if (velto_sim::render_page_png(pages[i], path, 1, &error)) {
                files.push_back(path);
            } else {
                say("simulator", "page " + std::to_string(i + 1) + " not drawn: " + error);
            }
        }
        return files;
    }

    // How a kiosk application (main role) finds the simulated kiosk.
    std::vector<std::string> connection_lines() const {
        std::vector<std::string> l = {
            "  config.ini:       " + main_root_->file("config/config.ini"),
            "  export VELTO_DATA_ROOT=" + main_root_->path(),
            std::string("  export VELTO_APM_HOST=") + apm_addr()};
        if (lan_) {
            l.push_back(
                "  the kiosk app's board is this process's network namespace; start the "
                "application in it:");
            l.push_back("    nsenter -t " + std::to_string(getpid()) + " -n -- <your application>");
        }
        l.push_back("  cash machine (APM role) log: " + apm_root_->file("log/"));
        if (!channel_key().empty())
            l.push_back(
                "  the cash channel is authenticated: both boards share a fresh key, kept in "
                "each data root's config/velto.conf (VELTO_APM_KEY)");
        return l;
    }

    void print_connection() {
        say_plain("");
        say_plain("The simulated kiosk is up. Point the kiosk application (main role) at it:");
        for (const std::string &line : connection_lines()) say_plain(line);
    }

    // One control command; false to end.
    bool command(const std::string &line) {
        std::istringstream in(line);
        std::string cmd;
        if (!(in >> cmd)) return true;
        if (cmd == "quit" || cmd == "exit") return false;
        if (cmd == "note") {
            int v = 0;
            while (in >> v) {
                if (velto_sim::BillAcceptorSim::code_of(v) == 0) {
                    say_plain("no such note: " + std::to_string(v));
                    continue;
                }
                dev_.bill.insert(v);
                say("customer",
                    "inserts a NT$" + std::to_string(v) + " note" +
                        (dev_.bill.is_enabled() ? "" : " (intake is off: pushed back)"));
            }
        } else if (cmd == "coin") {
            int v = 0;
            while (in >> v) {
                if (velto_sim::CoinAcceptorSim::code_of(v) == 0) {
                    say_plain("no such coin: " + std::to_string(v));
                    continue;
                }
                dev_.coin.insert(v);
                say("customer", "drops a NT$" + std::to_string(v) + " coin" +
                                    (dev_.coin.is_enabled() ? "" : " (intake is off: returned)"));
            }
        } else if (cmd == "scan") {
            std::string code;
            std::getline(in >> std::ws, code);
            if (code.empty()) {
                say_plain("usage: scan <text>");
            } else {
                dev_.qr.present(code);
                say("customer", "presents QR code \"" + code + "\" (sent once scanning runs)");
            }
        } else if (cmd == "card") {
            std::string what, code = "0051";
            in >> what >> code;
            if (what == "approve") {
                dev_.edc.result_code("0000");
                say("card terminal", "approves the next payments");
            } else if (what == "decline") {
                if (code.size() != 4) code = "0051";
                dev_.edc.result_code(code);
                say("card terminal", "declines the next payments with result " + code);
            } else {
                say_plain("usage: card approve | card decline [code]");
            }
        } else if (cmd == "status") {
            say_plain("bill acceptor " + std::string(dev_.bill.is_enabled() ? "on" : "off") +
                      ", stacked NT$" + std::to_string(dev_.bill.stacked_value()) +
                      "; coin acceptor " + (dev_.coin.is_enabled() ? "on" : "off") + ", took NT$" +
                      std::to_string(dev_.coin.taken_value()) + "; hoppers " +
                      std::to_string(dev_.hopper50.coins()) + "/" +
                      std::to_string(dev_.hopper10.coins()) + "/" +
                      std::to_string(dev_.hopper5.coins()) + "/" +
                      std::to_string(dev_.hopper1.coins()) + " coins; card payments " +
                      std::to_string(dev_.edc.records().size()));
        } else if (cmd == "pms") {
            for (PrintingPms *p : {pms_main_.get(), pms_apm_.get()}) {
                if (p == nullptr) continue;
                for (const std::string &r : p->reports()) say_plain("  " + r);
            }
        } else if (cmd == "pages") {
            std::vector<std::string> files = render_prints();
            if (files.empty()) say_plain("nothing printed since the last look");
            for (const std::string &f : files) say_plain("  " + f);
        } else if (cmd == "help") {
            say_plain("note <value>...   a customer inserts notes (NT$100, 200, 500, 1000)");
            say_plain("coin <value>...   drops coins (NT$1, 5, 10, 50)");
            say_plain("scan <text>       presents a QR code to the scanner");
            say_plain("card approve      the card terminal approves payments (the default)");
            say_plain("card decline [c]  it declines them with result code c (0051)");
            say_plain("status            what the devices hold");
            say_plain("pms               every PMS report received so far");
            say_plain("pages             draws what the printer put out since the last look");
            say_plain("quit              ends the simulated kiosk");
        } else {
            say_plain("unknown command \"" + cmd + "\" (help lists them)");
        }
        return true;
    }

    Options opts_;
    bool lan_ = false;
    bool own_mounts_ = false;
    std::string apm_disk_;      // the tmpfs mount point of the cash machine's data root
    std::string apm_disk_why_;  // why there is none
    int starts_ = 0;            // cash machine starts so far
    int lock_fd_ = -1;          // holds the data root for this process (closed at its end)
    std::vector<std::unique_ptr<PrintingPms>> retired_pms_apm_;  // of earlier starts
    std::string top_;
    std::unique_ptr<velto_sim::DataRoot> main_root_, apm_root_;
    velto_sim::KioskDevices dev_;
    std::unique_ptr<PrintingPms> pms_main_, pms_apm_;
    std::unique_ptr<velto_sim::ChangeInfoServer> change_info_;
    std::unique_ptr<RoleProcess> apm_;
    std::unique_ptr<velto_sim::ChangePeerSim> change_peer_;
    int pages_drawn_ = 0;
};

// The account's lines, passed on to the terminal and to the panel.
class AccountTee {
  public:
    AccountTee() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        read_fd_ = fds[0];
        write_fd_ = fds[1];
        out_fd_ = account_fd();
        account_setup(write_fd_, account_t0());
        thread_ = std::thread([this] { run(); });
    }
    ~AccountTee() {
        if (write_fd_ < 0) return;
        account_setup(out_fd_, account_t0());
        close(write_fd_);  // the reader ends once the role processes' copies are closed too
        thread_.join();
        close(read_fd_);
    }

  private:
    void run() {
        static constexpr std::size_t kMaxPending = 4096;  // a line longer than this is cut
        char buf[1024];
        std::string pending;
        for (;;) {
            ssize_t n = read(read_fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::size_t done = 0;
            while (done < static_cast<std::size_t>(n)) {
                ssize_t w = write(out_fd_, buf + done, static_cast<std::size_t>(n) - done);
                if (w <= 0) break;
                done += static_cast<std::size_t>(w);
            }
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                if (Panel *p = g_panel.load()) p->account(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
            if (pending.size() > kMaxPending) pending.clear();
        }
    }

    int read_fd_ = -1, write_fd_ = -1, out_fd_ = 1;
    std::thread thread_;
};

// --port: 0 to 65535.
bool parse_port(const char *text, int *port) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || text[0] == '+' || v > 65535)
        return false;
    *port = static_cast<int>(v);
    return true;
}

}  // namespace
}  // namespace kiosk

int main(int argc, char **argv) {
    using namespace kiosk;
    // A role process started by the simulator.
    if (const char *role = std::getenv(kRoleEnv)) {
        const char *fd = std::getenv(kAccountFdEnv);
        const char *t0 = std::getenv(kT0Env);
        account_setup(fd != nullptr ? std::atoi(fd) : 1, t0 != nullptr ? std::atoll(t0) : now_ms());
        if (std::strcmp(role, "host") == 0) return run_demo_host();
        if (std::strcmp(role, "soak-host") == 0) return run_soak_host();
        return 2;
    }

    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("velto-kiosk %s\n", ruva_version());
        return 0;
    }
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--data-root" && i + 1 < argc) {
            o.data_root = argv[++i];
        } else if (a == "--seed" && i + 1 < argc && o.mode == "soak") {
            char *end = nullptr;
            errno = 0;
            unsigned long long seed = std::strtoull(argv[++i], &end, 10);
            if (errno != 0 || *end != '\0' || end == argv[i] || argv[i][0] == '-') {
                std::fprintf(stderr, "velto-kiosk: --seed takes a whole number\n");
                return 2;
            }
            o.soak.seed = seed;
            o.soak.seed_given = true;
        } else if (o.mode == "soak" && !a.empty() && a[0] >= '0' && a[0] <= '9') {
            char *end = nullptr;
            long n = std::strtol(a.c_str(), &end, 10);
            if (*end != '\0' || n < 1 || n > 1000000) {
                std::fprintf(stderr, "velto-kiosk: SESSIONS is a number from 1 to 1000000\n");
                return 2;
            }
            o.soak.sessions = static_cast<int>(n);
        } else if (a == "--no-key" && o.mode == "soak") {
            o.soak.no_key = true;
        } else if (a == "--port" && i + 1 < argc) {
            if (!parse_port(argv[++i], &o.port)) {
                std::fprintf(stderr, "velto-kiosk: --port takes a number from 0 to 65535\n");
                return 2;
            }
            o.port_given = true;
        } else if (a == "--listen" && i + 1 < argc) {
            in_addr addr{};
            o.listen = argv[++i];
            if (inet_pton(AF_INET, o.listen.c_str(), &addr) != 1) {
                std::fprintf(stderr, "velto-kiosk: --listen takes an IPv4 address (dotted quad)\n");
                return 2;
            }
            o.listen_given = true;
        } else if (a == "--panel") {
            o.panel = true;
        } else if (a == "--host") {
            o.host = true;
        } else if ((a == "demo" || a == "devices" || a == "soak" || a == "panel") &&
                   o.mode.empty()) {
            o.mode = a;
        } else {
            usage();
            return 2;
        }
    }
    if (o.mode.empty()) {
        usage();
        return 2;
    }
    if (o.mode == "panel") o.panel = true;
    if ((o.panel && o.mode != "panel" && o.mode != "demo") || (o.host && o.mode != "panel") ||
        (!o.panel && (o.port_given || o.listen_given))) {
        usage();
        return 2;
    }
    if (o.mode == "soak") {
        g_quiet_pms = true;
        if (!o.soak.seed_given)
            o.soak.seed = std::random_device()() ^ static_cast<unsigned long long>(now_ms());
    }
    account_setup(dup(1), now_ms());
    signal(SIGPIPE, SIG_IGN);
    // The panel's socket is bound here, in the machine's own network namespace, so that
    // a browser on this machine reaches it once this process has become the kiosk app's
    // board (a socket stays in the namespace it was made in).
    std::unique_ptr<Panel> panel;
    if (o.panel) {
        panel.reset(new Panel);
        std::string error;
        int port = panel->bind(o.listen, o.port, &error);
        if (port < 0) {
            std::fprintf(stderr, "velto-kiosk: the front panel %s\n", error.c_str());
            return 1;
        }
        const bool loopback = o.listen.compare(0, 4, "127.") == 0;
        const std::string host = o.listen == "0.0.0.0" ? "127.0.0.1" : o.listen;
        say_plain("front panel: http://" + host + ":" + std::to_string(port) + "/" +
                  (loopback ? " (loopback only: this machine's browsers; --listen ADDR serves "
                              "other machines)"
                            : " (listening on " + o.listen +
                                  ": every machine that reaches it can drive the simulated "
                                  "kiosk)"));
    }
    // This process becomes the kiosk app's board before any thread starts, so that every
    // thread and child is on it.
    bool lan = geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && velto_sim::loopback_up();
    // The soak run's mounts (the cash machine's tmpfs) are its own and end with it.
    bool own_mounts = o.mode == "soak" && geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    std::unique_ptr<AccountTee> tee;
    if (panel) tee.reset(new AccountTee);
    int status = 0;
    {
        Kiosk k(o, lan, own_mounts);
        if (panel) {
            panel->start(k.devices_for_panel());
            g_panel = panel.get();
        }
        if (!k.start()) {
            status = 1;
        } else if (o.mode == "soak") {
            status = k.soak();
        } else if (o.mode == "panel") {
            status = k.panel();
        } else {
            status = o.mode == "demo" ? k.demo() : k.devices();
        }
        g_panel = nullptr;
        if (panel) panel->stop();
    }
    tee.reset();
    return status;
}
