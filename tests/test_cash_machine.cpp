// velto-cash-machine, the cash machine's board program, run as its own process against
// the bill and coin acceptor models on pseudo-terminals: it comes up, reports ready on
// its descriptor, answers cash commands only from the senders its settings file allows,
// logs its settings without the e-invoice key, and ends with the documented statuses on
// bad command lines, bad settings and a board without config.ini.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/data_root.h"
#include "velto_sim/kiosk_devices.h"
#include "velto_sim/role_launcher.h"
#include "velto_sim/udp_peer.h"

namespace {

using namespace std::chrono_literals;

constexpr char kKey[] = "0123456789ABCDEF0123456789ABCDEF";

struct ProgramRun {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string out;  // standard output, then standard error
};

// Runs the program with these environment variables (and no other VELTO_ ones) and
// arguments, no input.
ProgramRun run(const std::vector<std::string> &env, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"env", "-u", "VELTO_DATA_ROOT", "-u", "VELTO_APM_ALLOW"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"sh", "-c", "exec \"$@\" </dev/null 2>&1", "sh", VELTO_CASH_MACHINE});
    argv.insert(argv.end(), args.begin(), args.end());
    int status = 0;
    ProgramRun r;
    r.out = velto_test::run_program(argv, &status);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Every log file of the root, one after the other.
std::string logs(const velto_sim::DataRoot &root) {
    std::string all;
    for (const std::string &f : root.list("log")) all += root.read("log/" + f);
    return all;
}

TEST(CashMachine, ServesTheAllowedKioskAndLogsItsSettings) {
    // The cross-built program is started directly (not through qemu-user) by these
    // tests; on the armhf suite the library's behaviour under it is covered by the cash
    // machine's service tests, which go through the emulator.
    if (std::getenv("VELTO_TEST_EMULATED") != nullptr) GTEST_SKIP() << "native only";

    velto_sim::DataRoot root(false);
    velto_sim::KioskDevices devices;
    devices.write_config(root, velto_sim::KioskDevices::Board::Apm);
    {
        std::ofstream conf(root.file("config/velto.conf"));
        conf << "# the kiosk app's board and its second board\n"
             << "VELTO_APM_ALLOW = 127.0.0.1,127.0.0.2\n"
             << "VELTO_INVOICE_AES_KEY=" << kKey << "\n";
    }

    velto_sim::RoleLauncher::Options o;
    o.command = {VELTO_CASH_MACHINE, "--data-root", root.path(), "--ready-fd", "3"};
    o.env = {"VELTO_TRACE=on"};
    o.drop_env_prefix = "VELTO_";
    o.console = root.file("console.txt");
    o.ready_fd = 3;
    o.close_other_fds = true;
    velto_sim::RoleLauncher cm(o);
    ASSERT_TRUE(cm.started());
    ASSERT_TRUE(cm.wait_ready(60s)) << cm.ended_how() << "\n" << root.read("console.txt");
    EXPECT_FALSE(devices.bill.is_enabled());
    EXPECT_FALSE(devices.coin.is_enabled());

    // A machine the settings do not name gets no answer and moves nothing.
    velto_sim::UdpPeer stranger("127.0.0.3", 0);
    stranger.send_text_to("127.0.0.1", 3001, "enable_payment$");
    EXPECT_FALSE(stranger.wait_count(1, 1500ms));
    EXPECT_FALSE(devices.bill.is_enabled());
    EXPECT_FALSE(devices.coin.is_enabled());

    // The kiosk app's board: one answer per acceptor, and both take money.
    velto_sim::UdpPeer kiosk("127.0.0.1", 0);
    kiosk.send_text_to("127.0.0.1", 3001, "enable_payment$");
    ASSERT_TRUE(kiosk.wait_count(2, 10s));
    for (const auto &d : kiosk.received()) EXPECT_EQ(d.text(), "enable_payment_ok$");
    EXPECT_TRUE(devices.bill.is_enabled());
    EXPECT_TRUE(devices.coin.is_enabled());
    EXPECT_TRUE(cm.alive());

    const std::string settings = "velto-cash-machine: settings: data root=" + root.path() +
                                 ", VELTO_APM_ALLOW=127.0.0.1,127.0.0.2 (velto.conf)"
                                 ", VELTO_APM_CHANGE_HOST=unset, change requests refused "
                                 "(default), VELTO_CHANGEINFO_HOST=127.0.0.1 (default)"
                                 ", VELTO_TRACE=on (environment)"
                                 ", VELTO_APM_KEY=not set (default)"
                                 ", VELTO_APM_KEY_ROLLOVER=not set (default)\n";
    EXPECT_TRUE(velto_test::wait_until(
        [&] { return logs(root).find("]: " + settings) != std::string::npos; }, 5s))
        << logs(root);
    EXPECT_NE(root.read("console.txt").find(settings), std::string::npos);
    // The e-invoice key is in the settings file, never in what the program writes.
    EXPECT_EQ(logs(root).find(kKey), std::string::npos);
    EXPECT_EQ(root.read("console.txt").find(kKey), std::string::npos);
}

TEST(CashMachine, CommandLine) {
    // The cross-built program is started directly (not through qemu-user) by these
    // tests; on the armhf suite the library's behaviour under it is covered by the cash
    // machine's service tests, which go through the emulator.
    if (std::getenv("VELTO_TEST_EMULATED") != nullptr) GTEST_SKIP() << "native only";

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string shows;
    };
    const Case cases[] = {
        {{"--version"}, 0, std::string("velto-cash-machine ") + ruva_version() + "\n"},
        {{"--help"}, 0, "--ready-fd N"},
        {{"--bogus"}, 2, "usage: velto-cash-machine"},
        {{"--data-root"}, 2, "usage: velto-cash-machine"},
        {{"--data-root", ""}, 2, "--data-root takes a directory"},
        {{"--ready-fd", "x"}, 2, "--ready-fd takes an open descriptor"},
        {{"--ready-fd", "1"}, 2, "--ready-fd takes an open descriptor"},
        {{"--ready-fd", "77"}, 2, "--ready-fd takes an open descriptor"},
        {{"--ready-fd", "99999999999"}, 2, "--ready-fd takes an open descriptor"},
    };
    for (const Case &c : cases) {
        ProgramRun r = run({}, c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.out;
        EXPECT_NE(r.out.find(c.shows), std::string::npos) << c.args[0] << "\n" << r.out;
    }
    // Built with the headers of the library it runs with: no "built against" line.
    EXPECT_EQ(std::string(ruva_version()).rfind(std::string(VELTO_API_VERSION_TEXT) + "+", 0), 0u);
}

// Start-ups that do not reach the service: a bad setting (255, the setting named, no
// device touched), an unplugged bill acceptor (255 after its 10 attempts), a UDP port
// another program holds (255) and a board without config.ini (0: nothing to run). Each takes the
// start-up's 5-second pause, so they run side by side.
TEST(CashMachine, StartUpsThatDoNotServe) {
    // The cross-built program is started directly (not through qemu-user) by these
    // tests; on the armhf suite the library's behaviour under it is covered by the cash
    // machine's service tests, which go through the emulator.
    if (std::getenv("VELTO_TEST_EMULATED") != nullptr) GTEST_SKIP() << "native only";

    velto_sim::DataRoot bad_env(false), bad_file(false), unplugged(false), empty(false),
        squatted(false);
    velto_sim::DevicePaths no_bill;
    no_bill.bill = unplugged.file("no-such-line");
    unplugged.write_config(no_bill);
    velto_sim::KioskDevices devices;
    devices.write_config(bad_env, velto_sim::KioskDevices::Board::Apm);
    devices.write_config(bad_file, velto_sim::KioskDevices::Board::Apm);
    devices.write_config(squatted, velto_sim::KioskDevices::Board::Apm);  // UDP comes first
    {
        std::ofstream conf(bad_file.file("config/velto.conf"));
        conf << "VELTO_APM_CHANGE_HOST=10.0.0\n";
    }
    auto a = std::async(std::launch::async, [&] {
        return run({"VELTO_APM_ALLOW=bad"}, {"--data-root", bad_env.path()});
    });
    auto b = std::async(std::launch::async, [&] {
        return run({}, {"--data-root", bad_file.path()});
    });
    auto d = std::async(std::launch::async, [&] {
        return run({}, {"--data-root", unplugged.path()});
    });
    auto c = std::async(std::launch::async, [&] {
        return run({"VELTO_DATA_ROOT=" + empty.path()}, {});  // the root from the environment
    });

    ProgramRun env_run = a.get(), file_run = b.get(), none = c.get(), no_line = d.get();
    // Another program holds UDP 3001 (it would receive the cash commands): the start-up
    // ends, never "serving". (After the others: only one of them can hold the port.)
    velto_sim::UdpPeer squatter("0.0.0.0", 3001);
    ProgramRun taken = run({}, {"--data-root", squatted.path()});
    EXPECT_EQ(taken.status, 255) << taken.out;
    EXPECT_NE(taken.out.find("SVR_UDP: port 3001 is taken by another process"), std::string::npos)
        << taken.out;
    EXPECT_EQ(taken.out.find("serving"), std::string::npos) << taken.out;
    EXPECT_EQ(env_run.status, 255) << env_run.out;
    EXPECT_NE(env_run.out.find("environment"), std::string::npos) << env_run.out;
    EXPECT_NE(env_run.out.find("VELTO_APM_ALLOW"), std::string::npos) << env_run.out;
    EXPECT_EQ(file_run.status, 255) << file_run.out;
    EXPECT_NE(file_run.out.find(bad_file.file("config/velto.conf") + " line 1"), std::string::npos)
        << file_run.out;
    EXPECT_NE(file_run.out.find("VELTO_APM_CHANGE_HOST"), std::string::npos) << file_run.out;
    EXPECT_EQ(no_line.status, 255) << no_line.out;
    EXPECT_NE(no_line.out.find("bill_init: error"), std::string::npos) << no_line.out;
    EXPECT_EQ(none.status, 0) << none.out;
    EXPECT_NE(none.out.find(empty.file("config/config.ini") + " not found: nothing to run"),
              std::string::npos)
        << none.out;
}

}  // namespace
