// velto-check, the technician's tool, run as its own program against the device models on
// pseudo-terminals: what it reports for healthy, silent, confused and jammed devices, a
// line held by another process, the checks that act (payout, coin and note intake, test
// page, QR read, card payment) with the device models as the ledger, Ctrl-C, the JSON
// output and the exit statuses.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/bill_acceptor.h"
#include "velto_sim/coin_acceptor.h"
#include "velto_sim/edc_sim.h"
#include "velto_sim/hopper.h"
#include "velto_sim/kiosk_devices.h"
#include "velto_sim/printer_emulator.h"
#include "velto_sim/printer_sink.h"
#include "velto_sim/qr_scanner.h"

extern char **environ;

namespace {

using velto_sim::Bytes;
using velto_sim::ScriptedDevice;
using namespace std::chrono_literals;

// The tool's command line, started through the cross-build's emulator when there is one.
std::vector<std::string> tool(const std::vector<std::string> &args) {
    std::vector<std::string> argv;
#ifdef VELTO_TOOL_EMULATOR
    argv.push_back(VELTO_TOOL_EMULATOR);
#endif
    argv.push_back(VELTO_CHECK);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

struct ToolRun {
    int status = -1;  // exit status, or -1 when the tool did not exit normally
    std::string out;
};

// Runs the tool with no input (a question is answered "no"); with_errors, its standard
// error comes along in `out` after its standard output.
ToolRun run_tool(const std::vector<std::string> &args, bool with_errors = false) {
    std::vector<std::string> argv = {
        "sh", "-c", with_errors ? "exec \"$@\" </dev/null 2>&1" : "exec \"$@\" </dev/null", "sh"};
    for (const std::string &a : tool(args)) argv.push_back(a);
    int status = 0;
    ToolRun r;
    r.out = velto_test::run_program(argv, &status);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The tool started in the background, for the tests that act on the devices while it
// waits (a coin, a note, Ctrl-C).
class Background {
  public:
    explicit Background(const std::vector<std::string> &args) {
        auto argv = tool(args);
        if (pipe(out_) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out_[1], 1);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addclose(&fa, out_[0]);
        std::vector<char *> c;
        for (auto &a : argv) c.push_back(&a[0]);
        c.push_back(nullptr);
        if (posix_spawnp(&pid_, c[0], &fa, nullptr, c.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(out_[1]);
    }
    ~Background() {
        if (pid_ > 0) finish();
        close(out_[0]);
    }
    void signal(int sig) { kill(pid_, sig); }
    ToolRun finish() {
        ToolRun r;
        char buf[4096];
        ssize_t n;
        while ((n = read(out_[0], buf, sizeof buf)) > 0) r.out.append(buf, n);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }
    bool started() const { return pid_ > 0; }

  private:
    int out_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// One row of the table: columns are separated by two blanks or more.
struct Row {
    std::string name, line, result, detail;
};

std::vector<Row> parse_table(const std::string &text) {
    std::vector<Row> rows;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
        std::vector<std::string> cols;
        std::size_t at = 0;
        while (at < line.size() && cols.size() < 4) {
            std::size_t gap = line.find("  ", at);
            if (gap == std::string::npos) break;
            cols.push_back(line.substr(at, gap - at));
            at = line.find_first_not_of(' ', gap);
        }
        if (cols.size() == 4 && at != std::string::npos) {
            rows.push_back({cols[0], cols[1], cols[2], line.substr(at)});
        }
    }
    return rows;
}

// The JSON document read by Python's parser, row by row as "name|line|result|detail".
std::vector<std::string> parse_json(const std::string &root, const std::string &json,
                                    std::string extra_field = "") {
    std::string file = root + "/check.json";
    std::ofstream(file) << json;
    std::string script =
        "import json,sys\n"
        "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
        "for r in d['results']:\n"
        "  print('|'.join([r['name'],r['line'],r['result'],r['detail']]+"
        "([str(r.get(sys.argv[2]))] if sys.argv[2] else [])))\n";
    int status = 0;
    std::string out =
        velto_test::run_program({"python3", "-c", script, file, extra_field}, &status);
    std::vector<std::string> rows;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return rows;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) rows.push_back(line);
    return rows;
}

const Row *find_row(const std::vector<Row> &rows, const std::string &name) {
    for (const Row &r : rows) {
        if (r.name == name) return &r;
    }
    return nullptr;
}

class VeltoCheckTest : public velto_test::DataRootTest {
  protected:
    void SetUp() override {
        // Under qemu-user the tool's line probe (TIOCGEXCL is not emulated) and the
        // driver's open of the same pseudo-terminal right after it fail intermittently
        // with EINVAL; the tool is checked on the native build, where lines behave as on
        // the board.
        if (std::getenv("VELTO_TEST_EMULATED") != nullptr)
            GTEST_SKIP() << "velto-check runs natively only: pty opens under qemu-user";
    }
    std::vector<std::string> args(std::vector<std::string> more) {
        more.insert(more.begin(), {"--data-root", root.path()});
        return more;
    }
};

// A device that answers every command with the same bytes (a stranger on the line).
std::unique_ptr<ScriptedDevice> answering(const Bytes &reply) {
    auto d = std::make_unique<ScriptedDevice>(
        [reply](ScriptedDevice &dev, const Bytes &) { dev.write(reply); });
    d->start();
    return d;
}

// A jammed hopper: alive in command mode, not ready, error code 5, 3 coins still owed.
std::unique_ptr<ScriptedDevice> jammed_hopper() {
    auto d = std::make_unique<ScriptedDevice>([](ScriptedDevice &dev, const Bytes &chunk) {
        for (auto b : chunk) {
            if (b == 0x80) dev.write(Bytes{0x00});
            if (b == 0x70) dev.write(Bytes{0x12});
            if (b == 0x72) dev.write(Bytes{0x05});
            if (b == 0x71) dev.write(Bytes{0x00, 0x03});
        }
    });
    d->start();
    return d;
}

TEST_F(VeltoCheckTest, EveryDeviceOkTouchesNothingAndTheJsonMatchesTheTable) {
    velto_sim::KioskDevices dev;
    for (auto *h : {&dev.hopper50, &dev.hopper10, &dev.hopper5, &dev.hopper1}) h->load(20);
    dev.bill.enabled(true);  // left enabled by someone: the check leaves it disabled
    dev.write_config(root);

    ToolRun table = run_tool(args({}));
    ASSERT_EQ(table.status, 0) << table.out;
    std::printf("%s", table.out.c_str());  // the table as the simulated kiosk shows it
    auto rows = parse_table(table.out);
    ASSERT_EQ(rows.size(), 9u) << table.out;
    for (const Row &r : rows) EXPECT_EQ(r.result, "OK") << r.name << ": " << r.detail;
    EXPECT_EQ(find_row(rows, "hopper NT$10")->line, dev.hopper10.path());
    EXPECT_NE(find_row(rows, "hopper NT$10")->detail.find("ready (status 02); error code 0x00"),
              std::string::npos);
    EXPECT_NE(find_row(rows, "bill acceptor")->detail.find("status 5e"), std::string::npos);
    EXPECT_NE(find_row(rows, "card terminal")->detail.find("terminate request"), std::string::npos);
    EXPECT_NE(find_row(rows, "QR scanner")->detail.find("(06)"), std::string::npos);

    // Nothing was paid out, taken in, printed or charged; acceptors are left disabled.
    for (auto *h : {&dev.hopper50, &dev.hopper10, &dev.hopper5, &dev.hopper1})
        EXPECT_EQ(h->payouts(), 0);
    EXPECT_FALSE(dev.bill.is_enabled());
    EXPECT_FALSE(dev.coin.is_enabled());
    EXPECT_TRUE(dev.printer.received().empty());
    ASSERT_EQ(dev.edc.records().size(), 1u);
    EXPECT_EQ(dev.edc.records()[0].substr(0, 2), "70");
    EXPECT_EQ(dev.edc.records()[0].substr(33, 12), std::string(12, '0'));
    EXPECT_FALSE(dev.qr.illumination());

    ToolRun js = run_tool(args({"--json"}));
    ASSERT_EQ(js.status, 0) << js.out;
    auto parsed = parse_json(root.path(), js.out);
    ASSERT_EQ(parsed.size(), rows.size()) << js.out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(parsed[i],
                  rows[i].name + "|" + rows[i].line + "|" + rows[i].result + "|" + rows[i].detail);
    }

    // Where and when: the time in UTC within the run, this board's host name, the
    // kiosk's id from config.ini and both versions.
    const std::string file = root.path() + "/head.json";
    std::ofstream(file) << js.out;
    const char *script =
        "import json,sys,socket,datetime\n"
        "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
        "t=datetime.datetime.strptime(d['time'],'%Y-%m-%dT%H:%M:%SZ')"
        ".replace(tzinfo=datetime.timezone.utc)\n"
        "age=(datetime.datetime.now(datetime.timezone.utc)-t).total_seconds()\n"
        "print('recent' if -2<=age<=300 else 'age %s' % age)\n"
        "print(d['host']==socket.gethostname())\n"
        "print('|'.join([d['kiosk_id'],d['library_version'],d['tool_version']]))\n";
    int py = 0;
    const std::string head = velto_test::run_program({"python3", "-c", script, file}, &py);
    // The tool is built with the library: both carry this build's version.
    EXPECT_EQ(head,
              std::string("recent\nTrue\nAPM01|") + ruva_version() + "|" + ruva_version() + "\n")
        << js.out;
}

// One device misbehaving: the row says FAIL and why, and the exit status is 1.
struct FaultCase {
    const char *name;
    const char *device;  // the row's name
    const char *reason;  // part of the detail
};

void PrintTo(const FaultCase &c, std::ostream *os) {
    *os << c.name;
}

class FaultTest : public VeltoCheckTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, FailsWithTheReason) {
    const FaultCase &c = GetParam();
    const std::string n = c.name;
    std::unique_ptr<velto_sim::PtyDevice> dev;
    if (n == "hopper silent") {
        auto h = std::make_unique<velto_sim::HopperSim>();
        h->silent(true);
        dev = std::move(h);
    } else if (n == "hopper garbage") {
        dev = answering({0x55, 0xAA});
    } else if (n == "hopper jammed") {
        dev = jammed_hopper();
    } else if (n == "bill silent" || n == "coin silent") {
        auto s = std::make_unique<ScriptedDevice>();
        s->start();
        dev = std::move(s);
    } else if (n == "bill garbage") {
        dev = answering({0x12, 0x34});
    } else if (n == "coin garbage") {
        dev = answering({0x55, 0xAA, 0x55, 0xAA, 0x55});
    } else if (n == "card silent") {
        auto e = std::make_unique<velto_sim::EdcSim>();
        e->ack_style(velto_sim::EdcSim::AckStyle::None);
        dev = std::move(e);
    } else if (n == "card refusing") {
        auto e = std::make_unique<velto_sim::EdcSim>();
        e->nak_first(3);
        dev = std::move(e);
    } else if (n == "card garbage") {
        dev = answering({'A', 'B', 'C'});
    } else if (n == "qr silent") {
        auto q = std::make_unique<velto_sim::QrScannerSim>();
        q->silent();
        q->start();
        dev = std::move(q);
    }
    const std::string path = dev ? dev->path() : root.path() + "/ttyUSB7";  // unplugged
    velto_sim::DevicePaths d;
    std::string device = c.device;
    if (device == "hopper NT$5") d.hopper5 = path;
    if (device == "bill acceptor") d.bill = path;
    if (device == "coin acceptor") d.coin = path;
    if (device == "card terminal") d.epay = path;
    if (device == "printer") d.printer = path;
    if (device == "QR scanner") d.qrcode = path;
    root.write_config(d);

    // Standard error comes along: nothing but the table may show (the library's own
    // "<path>: No such file or directory" for an unplugged line once leaked after it).
    ToolRun r = run_tool(args({}), true);
    EXPECT_EQ(r.status, 1) << r.out;
    auto rows = parse_table(r.out);
    EXPECT_EQ(rows.size(), 9u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 10) << r.out;
    const Row *row = find_row(rows, c.device);
    ASSERT_NE(row, nullptr) << r.out;
    EXPECT_EQ(row->result, "FAIL");
    EXPECT_NE(row->detail.find(c.reason), std::string::npos) << row->detail;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, FaultTest,
    ::testing::Values(
        FaultCase{"hopper silent", "hopper NT$5", "no answer to the status request"},
        FaultCase{"hopper garbage", "hopper NT$5", "answers 55 aa to status and 55 aa to command"},
        FaultCase{"hopper jammed", "hopper NT$5",
                  "NOT ready (status 00); error code 0x05 (fault 5 in the hopper maker's "
                  "codes); 3 coins owed from the last payout: a payout stopped with 3 coins "
                  "unpaid (a jam or an empty hopper)"},
        FaultCase{"bill silent", "bill acceptor", "no answer to the status request"},
        FaultCase{"bill garbage", "bill acceptor", "answers 12 34 to the status request"},
        FaultCase{"coin silent", "coin acceptor", "no answer to the disable and status"},
        FaultCase{"coin garbage", "coin acceptor", "answers 55 aa 55 aa 55"},
        FaultCase{"card silent", "card terminal", "no acknowledgement in 3 tries"},
        FaultCase{"card refusing", "card terminal", "refused the terminate request"},
        FaultCase{"card garbage", "card terminal", "answers [41-42]"},
        FaultCase{"qr silent", "QR scanner", "no answer to the light-on command"},
        FaultCase{"printer unplugged", "printer", "no device at"}),
    [](const ::testing::TestParamInfo<FaultCase> &info) {
        std::string s = info.param.name;
        std::replace(s.begin(), s.end(), ' ', '_');
        return s;
    });

TEST_F(VeltoCheckTest, ALineHeldByAnotherProcessIsBusyAndLeftAlone) {
    velto_sim::HopperSim hopper;
    MyPort service;  // this test process plays the running kiosk service
    ASSERT_EQ(service.open(hopper.path().c_str(), 2), 1);
    int exclusive = 0;
    if (ioctl(service.port_fd, TIOCGEXCL, &exclusive) != 0 || exclusive == 0) {
        GTEST_SKIP() << "the library does not take its device lines exclusively here "
                        "(or the emulator cannot report it), so a held line cannot be told";
    }
    velto_sim::DevicePaths d;
    d.hopper10 = hopper.path();
    root.write_config(d);
    hopper.clear_received();

    ToolRun r = run_tool(args({}));
    EXPECT_EQ(r.status, 1) << r.out;
    auto rows_of_r = parse_table(r.out);
    const Row *row = find_row(rows_of_r, "hopper NT$10");
    ASSERT_NE(row, nullptr) << r.out;
    EXPECT_EQ(row->result, "BUSY");
    EXPECT_NE(row->detail.find("stop the service first"), std::string::npos);
    EXPECT_TRUE(hopper.received().empty());
}

TEST_F(VeltoCheckTest, DispensePaysExactlyTheCountAndNothingWithoutConfirmation) {
    velto_sim::HopperSim hopper;
    hopper.load(5);
    velto_sim::DevicePaths d;
    d.hopper10 = hopper.path();
    root.write_config(d);

    ToolRun refused = run_tool(args({"hopper", "10", "dispense", "1"}), true);
    EXPECT_EQ(refused.status, 2) << refused.out;
    EXPECT_NE(refused.out.find("not confirmed: nothing paid out"), std::string::npos);
    EXPECT_EQ(hopper.payouts(), 0);

    ToolRun r = run_tool(args({"hopper", "10", "dispense", "1", "--yes"}));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(hopper.paid_out(), 1);
    EXPECT_EQ(hopper.coins(), 4);
    EXPECT_EQ(hopper.payouts(), 1);
    auto rows_of_r = parse_table(r.out);
    const Row *row = find_row(rows_of_r, "hopper NT$10");
    ASSERT_NE(row, nullptr) << r.out;
    EXPECT_NE(row->detail.find(
                  "paid 1 of 1 coin of NT$10 (NT$10); hopper answered: prepare 02, start 5e"),
              std::string::npos)
        << row->detail;

    // A jam: the coins that came out are counted, the rest reported owed.
    hopper.jam_after(1);
    ToolRun jam = run_tool(args({"hopper", "10", "dispense", "3", "--yes"}));
    EXPECT_EQ(jam.status, 1) << jam.out;
    EXPECT_EQ(hopper.paid_out(), 2);
    EXPECT_NE(jam.out.find("stopped early: paid 1 of 3 coins of NT$10"), std::string::npos)
        << jam.out;
}

// The hopper's reset: asked first (with the coins it still owes), sent only in command
// mode, and the row shows what it cleared; a stuck coin survives it, a hopper without
// command mode is not sent it at all. Nothing is paid out by any of it.
TEST_F(VeltoCheckTest, HopperResetClearsWhatTheHopperAllowsAndNothingIsPaid) {
    velto_sim::HopperSim hopper;
    hopper.load(5).jam_stays().jam_after(1);
    velto_sim::DevicePaths d;
    d.hopper10 = hopper.path();
    root.write_config(d);
    ASSERT_EQ(run_tool(args({"hopper", "10", "dispense", "3", "--yes"})).status, 1);
    ASSERT_EQ(hopper.paid_out(), 1);

    ToolRun asked = run_tool(args({"hopper", "10", "reset"}), true);
    EXPECT_EQ(asked.status, 2) << asked.out;
    EXPECT_NE(asked.out.find("It forgets the 2 coins its last payout still owes"),
              std::string::npos)
        << asked.out;
    EXPECT_NE(asked.out.find("not confirmed: nothing sent"), std::string::npos) << asked.out;
    EXPECT_EQ(hopper.resets(), 0);

    // The coin is still stuck: the reset goes out but the fault comes back.
    ToolRun stuck = run_tool(args({"hopper", "10", "reset", "--yes"}));
    EXPECT_EQ(stuck.status, 1) << stuck.out;
    EXPECT_EQ(hopper.resets(), 1);
    EXPECT_NE(stuck.out.find("after: NOT ready (status 00); error code 0x05"), std::string::npos)
        << stuck.out;
    EXPECT_NE(stuck.out.find("the reset did not clear it"), std::string::npos) << stuck.out;

    // Taken out by hand: the reset clears the error code and the owed count.
    hopper.clear_jam();
    hopper.clear_received();
    ToolRun cleared = run_tool(args({"hopper", "10", "reset", "--yes", "--json"}));
    EXPECT_EQ(cleared.status, 0) << cleared.out;
    auto rows = parse_json(root.path(), cleared.out, "before_remaining");
    ASSERT_EQ(rows.size(), 1u) << cleared.out;
    EXPECT_NE(rows[0].find("|OK|reset sent; before: ready (status 02); error code 0x05 (fault 5 "
                           "in the hopper maker's codes); 0 coins owed from the last payout; "
                           "after: ready (status 02); error code 0x00 (no fault); 0 coins owed"),
              std::string::npos)
        << rows[0];
    const Bytes wire = hopper.received();
    EXPECT_EQ(std::count(wire.begin(), wire.end(), 0x73), 1);
    EXPECT_EQ(std::count(wire.begin(), wire.end(), 0x10), 0);  // no payout started
    EXPECT_EQ(hopper.paid_out(), 1);
    EXPECT_EQ(hopper.payouts(), 1);

    // Without command mode the hopper takes no reset: refused, nothing sent.
    hopper.no_command_mode(true);
    hopper.clear_received();
    ToolRun refused = run_tool(args({"hopper", "10", "reset", "--yes"}));
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.out.find("reset refused: answers the status request (02) but not the "
                               "command-mode request"),
              std::string::npos)
        << refused.out;
    const Bytes refused_wire = hopper.received();
    EXPECT_EQ(std::count(refused_wire.begin(), refused_wire.end(), 0x73), 0);
    EXPECT_EQ(hopper.resets(), 2);
}

TEST_F(VeltoCheckTest, CoinAcceptReportsTheCoinAndLeavesIntakeDisabled) {
    velto_sim::CoinAcceptorSim coin;
    velto_sim::DevicePaths d;
    d.coin = coin.path();
    root.write_config(d);

    Background tool_run(args({"coin", "accept", "--yes", "--timeout", "20"}));
    ASSERT_TRUE(tool_run.started());
    ASSERT_TRUE(velto_test::wait_until([&] { return coin.is_enabled(); }, 10s));
    coin.insert(10);
    ToolRun r = tool_run.finish();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("took NT$10"), std::string::npos) << r.out;
    EXPECT_FALSE(coin.is_enabled());
    EXPECT_EQ(coin.taken_value(), 10);

    // No coin within the time-out: FAIL, intake disabled again.
    ToolRun none = run_tool(args({"coin", "accept", "--yes", "--timeout", "1"}));
    EXPECT_EQ(none.status, 1) << none.out;
    EXPECT_NE(none.out.find("no coin reported within 1 s"), std::string::npos) << none.out;
    EXPECT_FALSE(coin.is_enabled());
}

TEST_F(VeltoCheckTest, CtrlCWhileWaitingLeavesTheAcceptorDisabled) {
    velto_sim::BillAcceptorSim bill;
    velto_sim::DevicePaths d;
    d.bill = bill.path();
    root.write_config(d);

    Background tool_run(args({"bill", "accept", "--yes", "--timeout", "60"}));
    ASSERT_TRUE(tool_run.started());
    ASSERT_TRUE(velto_test::wait_until([&] { return bill.is_enabled(); }, 10s));
    auto t0 = std::chrono::steady_clock::now();
    tool_run.signal(SIGINT);
    ToolRun r = tool_run.finish();
    EXPECT_LT(velto_test::ms_since(t0), velto_test::upper_ms(3000));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("interrupted"), std::string::npos) << r.out;
    EXPECT_FALSE(bill.is_enabled());
    EXPECT_TRUE(bill.stacked().empty());
}

TEST_F(VeltoCheckTest, BillAcceptStacksTheNoteOnlyWhenConfirmed) {
    velto_sim::BillAcceptorSim bill;
    velto_sim::DevicePaths d;
    d.bill = bill.path();
    root.write_config(d);

    Background tool_run(args({"bill", "accept", "--yes", "--timeout", "20"}));
    ASSERT_TRUE(tool_run.started());
    ASSERT_TRUE(velto_test::wait_until([&] { return bill.is_enabled(); }, 10s));
    bill.insert(500);
    ToolRun r = tool_run.finish();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("read a NT$500 note (code 42): stacked"), std::string::npos) << r.out;
    EXPECT_EQ(bill.stacked_value(), 500);
    EXPECT_FALSE(bill.is_enabled());
}

TEST_F(VeltoCheckTest, PrinterTestPageShowsItsTextAndItsCodesScanBack) {
    velto_sim::PrinterSim printer;
    printer.start();
    velto_sim::DevicePaths d;
    d.printer = printer.path();
    root.write_config(d);

    ToolRun r = run_tool(args({"printer", "test-page", "--yes", "--json"}));
    ASSERT_EQ(r.status, 0) << r.out;
    auto fields = parse_json(root.path(), r.out, "barcode");
    auto qr_field = parse_json(root.path(), r.out, "qrcode");
    ASSERT_EQ(fields.size(), 1u) << r.out;
    std::string barcode = fields[0].substr(fields[0].rfind('|') + 1);
    std::string qr = qr_field[0].substr(qr_field[0].find("|velto-check test page") + 1);
    EXPECT_EQ(qr.size(), 77u);
    EXPECT_EQ(barcode.substr(0, 2), "VC");

    ASSERT_TRUE(printer.wait_pages(1, std::chrono::milliseconds(velto_test::upper_ms(3000))));
    auto pages = printer.flush();
    ASSERT_EQ(pages.size(), 1u);
    std::string text = pages[0].all_text();
    for (const std::string &want : {std::string("PRINTER TEST PAGE"), "Line: " + printer.path(),
                                    std::string("9600 8N1"), std::string("印表機測試頁中文正常")}) {
        EXPECT_NE(text.find(want), std::string::npos) << want << " not in: " << text;
    }
    std::string png = root.path() + "/test-page.png";
    std::string error;
    ASSERT_TRUE(velto_sim::render_page_png(pages[0], png, 2, &error)) << error;
    std::vector<std::string> expected = {barcode, qr};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(velto_test::scan_codes(png), expected);
}

TEST_F(VeltoCheckTest, QrReadAndCardPaymentWithItsVoid) {
    velto_sim::QrScannerSim qr;
    // The code comes well after the start command's own answer window (the library reads
    // and drops what answers the start within about 200 ms; on a loaded machine a code
    // sent 200 ms after the start fell into that read and was lost).
    qr.present("KIOSK-42").read_delay(1000ms);
    qr.start();
    velto_sim::EdcSim edc;
    velto_sim::DevicePaths d;
    d.qrcode = qr.path();
    d.epay = edc.path();
    root.write_config(d);

    ToolRun read = run_tool(args({"qr", "read", "--timeout", "20"}));
    EXPECT_EQ(read.status, 0) << read.out;
    EXPECT_NE(read.out.find("read \"KIOSK-42\""), std::string::npos) << read.out;

    ToolRun card = run_tool(args({"card", "--yes"}));
    EXPECT_EQ(card.status, 0) << card.out;
    auto records = edc.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].substr(0, 2), "22");
    EXPECT_EQ(records[0].substr(33, 12), "000000000100");
    EXPECT_EQ(records[1].substr(0, 2), "30");
    auto days = root.list("epay");
    ASSERT_EQ(days.size(), 1u);
    auto files = root.list("epay/" + days[0]);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(card.out.find(files[0]), std::string::npos) << card.out;
    EXPECT_NE(card.out.find("void acknowledged"), std::string::npos) << card.out;

    // A declined payment is not voided (a void could hit another transaction).
    edc.result_code("0051");
    ToolRun declined = run_tool(args({"card", "--yes"}));
    EXPECT_EQ(declined.status, 1) << declined.out;
    EXPECT_NE(declined.out.find("declined"), std::string::npos) << declined.out;
    EXPECT_EQ(edc.records().size(), 3u);
}

// A QR code may carry any bytes. The JSON document stays UTF-8 that a strict parser
// takes: each ill-formed sequence (an overlong form, a surrogate, a code point beyond
// U+10FFFF, a byte never used in UTF-8, a sequence cut short) becomes one U+FFFD, as a
// strict decoder replaces it; well-formed text, Chinese included, is kept.
TEST_F(VeltoCheckTest, JsonStaysStrictUtf8WhateverBytesACodeCarries) {
    const std::string code =
        "PARK\xC0\xAF"              // "/" written overlong
        "\xED\xA0\x80"              // a UTF-16 surrogate half
        "\xF4\x90\x80\x80"          // above U+10FFFF
        "\xF8\xFF"                  // never in UTF-8
        "\xE6\x97-"                 // cut short
        "\xE5\x81\x9C\xE8\xBB\x8A"  // 停車, kept
        "\xF0\x9F\x85\xBF";         // a 4-byte character, kept
    velto_sim::QrScannerSim qr;
    qr.present(code).read_delay(1000ms);  // after the start command's answer window, as above
    qr.start();
    velto_sim::DevicePaths d;
    d.qrcode = qr.path();
    root.write_config(d);

    ToolRun r = run_tool(args({"qr", "read", "--timeout", "20", "--json"}));
    ASSERT_EQ(r.status, 0) << r.out;
    std::string hexed;
    for (unsigned char c : code) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", c);
        hexed += b;
    }
    const std::string file = root.path() + "/qr.json";
    std::ofstream(file) << r.out;
    const char *script =
        "import json,sys\n"
        "d=json.loads(open(sys.argv[1],'rb').read().decode('utf-8'))\n"
        "want=bytes.fromhex(sys.argv[2]).decode('utf-8','replace')\n"
        "r=d['results'][0]\n"
        "print('same' if r['code']==want and r['detail']=='read \"'+want+'\"' else "
        "ascii((r['code'],want)))\n";
    int status = 0;
    const std::string out =
        velto_test::run_program({"python3", "-c", script, file, hexed}, &status);
    EXPECT_EQ(out, "same\n") << r.out;

    // The table shows it with "?" for each U+FFFD: nothing that is not UTF-8 reaches the
    // terminal.
    qr.present(code);
    ToolRun table = run_tool(args({"qr", "read", "--timeout", "20"}));
    EXPECT_EQ(table.status, 0) << table.out;
    EXPECT_NE(table.out.find("read \"PARK" + std::string(12, '?') +
                             "-\xE5\x81\x9C\xE8\xBB\x8A\xF0\x9F\x85\xBF\""),
              std::string::npos)
        << table.out;
}

// Usage and configuration errors: exit status 2 and the cause on one line.
TEST_F(VeltoCheckTest, UsageAndConfigurationErrorsExitWithTwoAndOneLine) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> config;  // empty: no config.ini
        std::string cause;
        std::string velto_conf = "";  // the settings file (owner-only), "" for none
    };
    const std::vector<std::string> coin_missing = {
        "a 1",         "b 2",        "c 3",        "d 4",         "h50 disable",
        "h10 disable", "h5 disable", "h1 disable", "bill disable"};  // the coin acceptor's record
                                                                     // and those after it are
                                                                     // missing
    std::vector<std::string> relative = coin_missing;
    for (const char *l : {"coin ttyS3", "edc disable", "printer disable", "qr disable"}) {
        relative.push_back(l);
    }
    std::vector<std::string> twice = relative;
    twice[4] = "h50 /dev/ttyS3";
    twice[9] = "coin /dev/ttyS3";
    std::vector<std::string> all_off = relative;
    all_off[9] = "coin disable";
    const std::vector<Case> cases = {
        {{}, {}, "config.ini not found at " + root.path() + "/config/config.ini"},
        {{}, coin_missing, "config.ini line 10 (coin acceptor) names no device"},
        {{}, relative, "config.ini line 10 (coin acceptor) names \"ttyS3\", not a device path"},
        {{},
         twice,
         "config.ini lines 5 (hopper NT$50) and 10 (coin acceptor) both name /dev/ttyS3"},
        {{"coin", "accept"}, all_off, "config.ini line 10 (coin acceptor) says \"disable\""},
        {{"hopper", "20", "dispense", "1"}, all_off, "no NT$20 hopper"},
        {{"hopper", "10", "dispense", "11"}, all_off, "the coin count must be 1 to 10"},
        {{"--timeout", "0"}, all_off, "--timeout takes whole seconds from 1 to 600"},
        {{"frobnicate"}, all_off, "unknown command \"frobnicate\""},
        {{"hopper", "10", "rest"}, all_off, "usage: velto-check hopper 50|10|5|1 dispense N"},
        // Bad settings, for every command (the channel check needs no config.ini): the
        // file, the line and the setting, never the key.
        {{},
         all_off,
         "settings: " + root.path() +
             "/config/velto.conf line 2: VELTO_APM_KEY is not 64 hexadecimal digits",
         "# cash channel\nVELTO_APM_KEY=00112233445566778899aabbccddeeff\n"},
        {{"channel"},
         {},
         "settings: " + root.path() + "/config/velto.conf line 1: VELTO_APM_HOST='10.0.0'",
         "VELTO_APM_HOST=10.0.0\n"},
    };
    for (const Case &c : cases) {
        std::remove(root.file("config/config.ini").c_str());
        std::remove(root.file("config/velto.conf").c_str());
        if (!c.config.empty()) root.write_config_lines(c.config);
        if (!c.velto_conf.empty()) {
            std::ofstream(root.file("config/velto.conf")) << c.velto_conf;
            chmod(root.file("config/velto.conf").c_str(), 0600);
        }
        ToolRun r = run_tool(args(c.args), true);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_EQ(r.out.rfind("velto-check: " + c.cause, 0), 0u) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_EQ(r.out.find("00112233445566778899aabbccddeeff"), std::string::npos) << r.out;
    }
    std::remove(root.file("config/velto.conf").c_str());
    root.write_config_lines(all_off);
    // Every device disabled: nothing to check, nothing failed.
    ToolRun none = run_tool(args({}));
    EXPECT_EQ(none.status, 0) << none.out;
    ToolRun help = run_tool({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *cmd :
         {"hopper 50|10|5|1 dispense N", "hopper 50|10|5|1 reset", "bill accept", "coin accept",
          "printer test-page", "qr read", "card", "--json", "--yes"}) {
        EXPECT_NE(help.out.find(cmd), std::string::npos) << cmd;
    }
}

}  // namespace
