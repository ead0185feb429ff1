// The start-up entries, each in a process of its own (they end the process on a failure
// and run once per process), against the device models: the lines they log,
// their pauses, the PMS report of a failure and the exit status the parent sees.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/bill_acceptor.h"
#include "velto_sim/coin_acceptor.h"
#include "velto_sim/edc_sim.h"
#include "velto_sim/hopper.h"
#include "velto_sim/kiosk_devices.h"
#include "velto_sim/pms_listener.h"
#include "velto_sim/qr_scanner.h"

namespace {

using namespace std::chrono_literals;

// The start-up's first line: "VER " and the library's build version.
std::string version_line() {
    return std::string("VER ") + ruva_version() + "\n";
}
using velto_sim::PmsListener;

struct ChildRun {
    int status = 0;
    long long ms = 0;  // from the call to the child's end
    std::string out;   // the child's standard output
    std::string err;   // and standard error
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000; }
};

// Child exit codes of a start-up entry that returned.
constexpr int kReturnedZero = 20;
constexpr int kReturnedOther = 21;
constexpr int kSecondCallNotRefused = 22;

// Set in the started child: "<entry name>|<stdout file>|<stderr file>".
constexpr char kEntryEnv[] = "VELTO_TEST_INIT_ENTRY";

// The cash machine's returning start-up, its report printed as "report: ..." lines; then
// a second start-up call, which must be refused.
int start_apm_and_print_report() {
    velto_start_report report;
    int rc = ruva_start_apm_api(&report);
    std::printf("report: result=%d reason=%s\n", report.result, report.reason);
    for (int i = 0; i < VELTO_DEVICE_COUNT; ++i) {
        std::printf("report: device %d state=%d text=%s\n", i, report.device[i].state,
                    report.device[i].text);
    }
    std::printf("report: again=%d\n", ruva_start_apm_api(nullptr));
    std::fflush(stdout);
    return rc;
}

struct Entry {
    const char *name;
    int (*fn)();
};
const Entry kEntries[] = {{"ruva_init_api", ruva_init_api},
                          {"ruva_init_apm_api", ruva_init_apm_api},
                          {"ruva_init_api_test", ruva_init_api_test},
                          {"ruva_start_apm_api", start_apm_and_print_report}};

// In the started child: calls the entry with standard output and error in the files,
// then a second time, which must be refused at once. Never returns there.
void run_entry_if_asked() {
    const char *spec = std::getenv(kEntryEnv);
    if (spec == nullptr) return;
    std::string s(spec);
    std::size_t a = s.find('|'), b = s.find('|', a + 1);
    if (a == std::string::npos || b == std::string::npos) _exit(6);
    const std::string name = s.substr(0, a), out = s.substr(a + 1, b - a - 1),
                      err = s.substr(b + 1);
    unsetenv(kEntryEnv);
    int (*entry)() = nullptr;
    for (const Entry &e : kEntries) {
        if (name == e.name) entry = e.fn;
    }
    if (entry == nullptr) _exit(6);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(6);
    int code = entry() == 0 ? kReturnedZero : kReturnedOther;
    auto t1 = std::chrono::steady_clock::now();
    if (code == kReturnedZero && (entry() != -1 || velto_test::ms_since(t1) > 100)) {
        code = kSecondCallNotRefused;
    }
    usleep(200000);  // the log writer appends every 50 ms
    std::fflush(stdout);
    _exit(code);  // the log writer still runs: no static destructors under it
}

// Runs after every static object of the program is constructed and before any test.
class EntryHook : public ::testing::Environment {
  public:
    void SetUp() override { run_entry_if_asked(); }
};
::testing::Environment *const entry_hook = ::testing::AddGlobalTestEnvironment(new EntryHook);

// Starts this test program afresh (fork, then exec, so that the child inherits none of
// this process's threads or locks) as a process that calls the entry.
ChildRun start_in_child(const velto_sim::DataRoot &root, int (*entry)()) {
    const std::string out = root.file("stdout.txt"), err = root.file("stderr.txt");
    std::string spec = std::string(kEntryEnv) + "=";
    for (const Entry &e : kEntries) {
        if (e.fn == entry) spec += e.name;
    }
    spec += "|" + out + "|" + err;
    std::vector<char *> env;
    for (char **e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(&spec[0]);
    env.push_back(nullptr);
    velto_test::SelfCommand self;

    ChildRun r;
    std::fflush(stdout);
    std::fflush(stderr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execve(self.path(), self.argv(), env.data());
        _exit(7);
    }
    waitpid(pid, &r.status, 0);
    r.ms = velto_test::ms_since(t0);
    r.out = velto_test::read_file(out);
    r.err = velto_test::read_file(err);
    return r;
}

// The messages of the log file the child wrote (stamps removed), oldest first.
std::vector<std::string> log_file_messages(const velto_sim::DataRoot &root) {
    std::vector<std::string> files = root.list("log");
    if (files.size() != 1) return {};
    std::string text = root.read("log/" + files[0]);
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        std::size_t cut = line.find("]: ");
        out.push_back(cut == std::string::npos ? line : line.substr(cut + 3));
        at = end;
    }
    return out;
}

// True when `want` appears in `have` in this order (other lines may come between).
::testing::AssertionResult in_order(const std::vector<std::string> &have,
                                    const std::vector<std::string> &want) {
    std::size_t w = 0;
    for (const std::string &h : have) {
        if (w < want.size() && h.compare(0, want[w].size(), want[w]) == 0) ++w;
    }
    if (w == want.size()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "missing or out of order: \"" << want[w] << "\" in\n"
                                         << ::testing::PrintToString(have);
}

bool any_contains(const std::vector<std::string> &lines, const std::string &part) {
    for (const std::string &l : lines) {
        if (l.find(part) != std::string::npos) return true;
    }
    return false;
}

std::size_t count_of(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

struct Role {
    const char *name;
    int (*entry)();
    bool main;  // the kiosk application's side (watchdog, QR scanner, PMS at 3001)
    std::uint16_t pms_port;
    long long pauses_ms;  // the fixed pauses with every device disabled
};

void PrintTo(const Role &r, std::ostream *os) {
    *os << r.name;
}

const Role kMainRole{"main", ruva_init_api, true, PmsListener::kMainRolePort, 10000};
const Role kApmRole{"apm", ruva_init_apm_api, false, PmsListener::kApmRolePort, 14000};

class StartUpTest : public velto_test::DataRootTest, public ::testing::WithParamInterface<Role> {};

TEST_P(StartUpTest, AllDevicesDisabled) {
    const Role &role = GetParam();
    root.write_config({});
    PmsListener pms(role.pms_port);
    ChildRun r = start_in_child(root, role.entry);
    EXPECT_EQ(r.exit_code(), kReturnedZero) << r.out;
    EXPECT_GE(r.ms, role.pauses_ms);
    EXPECT_LE(r.ms, velto_test::upper_ms(role.pauses_ms + 3500));
    EXPECT_EQ(r.out.rfind(version_line(), 0), 0u) << r.out;

    std::vector<std::string> log = log_file_messages(root);
    EXPECT_TRUE(in_order(log, {role.main ? "init_log & watchdog ok\n" : "init_log ok\n",
                               "Version: " + version_line(),
                               role.main ? "init_udp ok\n" : "init_udp_apm ok\n", "myip="}));
    EXPECT_TRUE(any_contains(log, "[U], write_log_task Ok\n"));
    EXPECT_EQ(any_contains(log, "[U], watchdog_task Ok\n"), role.main);
    EXPECT_FALSE(any_contains(log, "init:")) << "no device step runs";
    EXPECT_FALSE(any_contains(log, "hopper_reset"));
    // The main role's watchdog reports at once; the cash machine sends nothing.
    if (role.main) {
        EXPECT_FALSE(pms.with_flag("watchdog").empty());
    } else {
        EXPECT_EQ(pms.count(), 0u);
    }
}

// Every device of config.ini answers; the NT$10 hopper is ready only after one reset.
TEST_P(StartUpTest, EveryDeviceAnswers) {
    const Role &role = GetParam();
    velto_sim::KioskDevices dev;  // the printer only has its line opened here
    dev.hopper10.ready_after_resets(1);
    dev.write_config(root);
    PmsListener pms(role.pms_port);

    ChildRun r = start_in_child(root, role.entry);
    EXPECT_EQ(r.exit_code(), kReturnedZero) << r.out;
    // The fixed pauses, a second after each acceptor reset and the hopper's restart.
    const long long pauses = role.pauses_ms + 2000 + 6000;
    EXPECT_GE(r.ms, pauses);
    EXPECT_LE(r.ms, velto_test::upper_ms(pauses + 6000));

    std::vector<std::string> want = {"printer_init: ok\n",
                                     "qrcode_init: ok\n",
                                     "bill_init: ok\n",
                                     "coin_init: ok\n",
                                     "hopper_init(50): ok\n",
                                     "hopper_init(10): ok\n",
                                     "hopper_init(5) ok\n",
                                     "hopper_init(1) ok\n",
                                     "epay_init: ok\n",
                                     "bill_reset: start\n",
                                     "bill_reset ok\n",
                                     "bill_disable: status=1\n",
                                     "coin_reset(coin) ok\n",
                                     "coin_disable(coin): status=1\n",
                                     "ruva_init_api: hopper_reset(50): ok\n",
                                     "ruva_init_api: hopper_reset(10): ok\n",
                                     "ruva_init_api: hopper_reset(5): ok\n",
                                     "ruva_init_api: hopper_reset(1): ok\n"};
    if (!role.main) want.erase(want.begin() + 1);
    std::vector<std::string> log = log_file_messages(root);
    EXPECT_TRUE(in_order(log, want));
    EXPECT_EQ(any_contains(log, "qrcode_init"), role.main);
    EXPECT_FALSE(any_contains(log, "error"));
    EXPECT_TRUE(pms.with_flag("message").empty());

    // The acceptors were reset and left disabled; only the NT$10 hopper needed a reset.
    EXPECT_EQ(dev.bill.resets(), 1);
    EXPECT_FALSE(dev.bill.is_enabled());
    EXPECT_FALSE(dev.coin.is_enabled());
    EXPECT_EQ(dev.hopper10.resets(), 1);
    EXPECT_EQ(dev.hopper50.resets() + dev.hopper5.resets() + dev.hopper1.resets(), 0);
}

INSTANTIATE_TEST_SUITE_P(Roles, StartUpTest, ::testing::Values(kMainRole, kApmRole),
                         [](const auto &info) { return std::string(info.param.name); });

class InitEntryTest : public velto_test::DataRootTest {};

// A device that cannot be brought up: logged (also in the file, before the process
// ends), reported to the PMS without its newline, and the process ends with -1.
TEST_F(InitEntryTest, CardTerminalThatCannotBeOpenedEndsTheMainRole) {
    velto_sim::DevicePaths d;
    d.epay = root.file("no-such-terminal");
    root.write_config(d);
    PmsListener pms;
    ChildRun r = start_in_child(root, ruva_init_api);
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 255);
    EXPECT_GE(r.ms, 5000 + 10 * 1000);
    EXPECT_LE(r.ms, velto_test::upper_ms(5000 + 10 * 1000 + 3500));
    EXPECT_EQ(count_of(r.err, d.epay), 10u) << "one failed open per attempt:\n" << r.err;
    EXPECT_NE(r.out.find("]: epay_init: error\n"), std::string::npos) << r.out;

    std::vector<std::string> log = log_file_messages(root);
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(in_order(log, {"init_udp ok\n", "epay_init: error\n"}));
    EXPECT_FALSE(any_contains(log, "bill_reset")) << "start-up ended there";
    ASSERT_TRUE(pms.wait_count(1, 2000ms));
    auto messages = pms.with_flag("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].text().find("'messages':'epay_init: error'}"), std::string::npos)
        << messages[0].text();
}

TEST_F(InitEntryTest, HopperNeverReadyEndsTheCashMachine) {
    velto_sim::HopperSim h5;
    h5.not_ready();
    velto_sim::DevicePaths d;
    d.hopper5 = h5.path();
    root.write_config(d);
    PmsListener pms(PmsListener::kApmRolePort);
    ChildRun r = start_in_child(root, ruva_init_apm_api);
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 255);
    // Three checks, each failure followed by a reset and 6 s for the hopper to restart.
    EXPECT_EQ(h5.resets(), 3);
    EXPECT_GE(r.ms, 14000 + 3 * 6000);

    std::vector<std::string> log = log_file_messages(root);
    EXPECT_TRUE(in_order(log, {"hopper_init(5) ok\n", "ruva_init_api: hopper_reset(5): error\n"}));
    auto messages = pms.with_flag("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].text().find("'messages':'ruva_init_api: hopper_reset(5): error'}"),
              std::string::npos)
        << messages[0].text();
}

// The returning start-up: a bill acceptor whose line is gone is logged and reported as
// the ending start-up does, its later steps are skipped, the other devices come up, and
// the process goes on with the report.
TEST_F(InitEntryTest, ReturningStartUpGoesOnWithoutTheBillAcceptor) {
    velto_sim::CoinAcceptorSim coin;
    velto_sim::DevicePaths d;
    d.bill = root.file("no-such-acceptor");
    d.coin = coin.path();
    d.qrcode = coin.path();  // enabled, but the cash machine has no QR scanner step
    root.write_config(d);
    PmsListener pms(PmsListener::kApmRolePort);
    ChildRun r = start_in_child(root, start_apm_and_print_report);
    EXPECT_EQ(r.exit_code(), kReturnedOther) << r.out;
    // The fixed pauses, the ten opens of the bill line, the coin acceptor's reset.
    EXPECT_GE(r.ms, 14000 + 10 * 1000);
    EXPECT_LE(r.ms, velto_test::upper_ms(14000 + 10 * 1000 + 1000 + 6000));
    EXPECT_NE(r.out.find("report: result=-3 reason=not ready: bill\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("report: device 4 state=3 text=bill_init: error\n"), std::string::npos);
    EXPECT_NE(r.out.find("report: device 5 state=2 text=\n"), std::string::npos);
    EXPECT_NE(r.out.find("report: device 8 state=1 text=\n"), std::string::npos);
    EXPECT_NE(r.out.find("report: device 0 state=1 text=\n"), std::string::npos);
    EXPECT_NE(r.out.find("report: again=-7\n"), std::string::npos);

    std::vector<std::string> log = log_file_messages(root);
    EXPECT_TRUE(in_order(log, {"bill_init: error\n", "coin_init: ok\n", "coin_reset(coin) ok\n",
                               "coin_disable(coin): status=1\n"}));
    EXPECT_FALSE(any_contains(log, "bill_reset")) << "the bill acceptor is not touched again";
    EXPECT_FALSE(any_contains(log, "bill_disable"));
    EXPECT_FALSE(coin.is_enabled());
    auto messages = pms.with_flag("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].text().find("'messages':'bill_init: error'}"), std::string::npos)
        << messages[0].text();
}

// Without config.ini there is nothing to run: every entry ends the process quietly.
TEST_F(InitEntryTest, MissingConfigurationEndsEveryEntryWithStatusZero) {
    for (auto entry : {ruva_init_api_test, ruva_init_apm_api, ruva_init_api}) {
        ChildRun r = start_in_child(root, entry);
        ASSERT_TRUE(WIFEXITED(r.status));
        EXPECT_EQ(WEXITSTATUS(r.status), 0);
        EXPECT_EQ(r.out, version_line());
        EXPECT_TRUE(root.list("log").empty());
    }
}

// The card-terminal-only start: no log file, no UDP, lines on standard output only.
TEST_F(InitEntryTest, CardTerminalOnlyStart) {
    {
        velto_sim::EdcSim edc;
        velto_sim::DevicePaths d;
        d.epay = edc.path();
        root.write_config(d);
        ChildRun r = start_in_child(root, ruva_init_api_test);
        EXPECT_EQ(r.exit_code(), kReturnedZero);
        EXPECT_LT(r.ms, velto_test::upper_ms(2000)) << "no pause in this start";
        EXPECT_EQ(r.out.rfind(version_line(), 0), 0u) << r.out;
        EXPECT_NE(r.out.find("]: epay_init: ok\n"), std::string::npos) << r.out;
    }
    {
        velto_sim::DevicePaths d;
        d.epay = root.file("no-such-terminal");
        root.write_config(d);
        PmsListener pms;
        ChildRun r = start_in_child(root, ruva_init_api_test);
        ASSERT_TRUE(WIFEXITED(r.status));
        EXPECT_EQ(WEXITSTATUS(r.status), 255);
        EXPECT_GE(r.ms, 10 * 1000);
        EXPECT_EQ(count_of(r.err, d.epay), 10u);
        EXPECT_NE(r.out.find("]: epay_init: error\n"), std::string::npos) << r.out;
        EXPECT_FALSE(pms.wait_count(1, 300ms)) << "no UDP endpoint in this start";
    }
    EXPECT_TRUE(root.list("log").empty());
}

// The folders the library writes into are made at start-up when the data root lacks
// them; the log file then exists as usual.
TEST_F(InitEntryTest, MissingDataFoldersAreCreated) {
    root.write_config({});
    for (const char *d : {"log", "epay", "xml"}) std::filesystem::remove_all(root.file(d));
    PmsListener pms;
    ChildRun r = start_in_child(root, ruva_init_api);
    EXPECT_EQ(r.exit_code(), kReturnedZero) << r.out;
    for (const char *d : {"log", "epay", "xml"}) {
        EXPECT_TRUE(std::filesystem::is_directory(root.file(d))) << d;
    }
    EXPECT_TRUE(in_order(log_file_messages(root), {"init_log & watchdog ok\n", "init_udp ok\n"}));
    EXPECT_TRUE(pms.with_flag("message").empty());
}

// A log folder that cannot be written is said on standard output and reported to the
// PMS once the endpoint is up, and the kiosk still starts (it can take payments).
TEST_F(InitEntryTest, UnwritableLogFolderIsReportedAndStartUpGoesOn) {
    root.write_config({});
    const std::string log_folder = root.file("log");
    std::filesystem::remove_all(log_folder);
    std::ofstream(log_folder) << "a file where the folder should be\n";
    PmsListener pms(PmsListener::kApmRolePort);
    ChildRun r = start_in_child(root, ruva_init_apm_api);
    EXPECT_EQ(r.exit_code(), kReturnedZero) << r.out;
    const std::string text = "init_log: cannot write the log folder " + log_folder;
    EXPECT_NE(r.out.find("]: " + text + "\n"), std::string::npos) << r.out;
    EXPECT_LT(r.out.find("]: init_udp_apm ok\n"), r.out.find("send_pms_message")) << r.out;
    auto messages = pms.with_flag("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].text().find("'messages':'" + text + "'}"), std::string::npos)
        << messages[0].text();
}

}  // namespace
