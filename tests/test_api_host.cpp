// The host's services and the start-up that returns. The kiosk hosts of examples/ (C and
// Python) start against the device models with the printer's line unplugged and the
// NT$10 hopper silent: they keep running, their start report names both failures with
// the lines the log and the PMS got, and the entries that need those devices answer
// "not ready" at once while the others still work.
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "base/device_table.h"
#include "test_support.h"
#include "velto_api.h"
#include "cash_support.h"
#include "velto_sim/kiosk_devices.h"
#include "velto_sim/pms_listener.h"

namespace {

using namespace std::chrono_literals;

TEST(HostEntries, EveryResultHasItsOwnSentence) {
    const int codes[] = {VELTO_OK,
                         VELTO_FAILED,
                         VELTO_CHANGE_UNKNOWN,
                         VELTO_NOT_READY,
                         VELTO_NO_CONFIG,
                         VELTO_BAD_SETTINGS,
                         VELTO_NO_UDP,
                         VELTO_ALREADY_STARTED,
                         VELTO_CARD_DECLINED,
                         VELTO_CARD_TIMED_OUT,
                         VELTO_CARD_LINK_ERROR,
                         VELTO_CARD_REFUSED,
                         VELTO_CHANNEL_NO_KEY,
                         VELTO_CHANNEL_KEY_MISMATCH,
                         VELTO_CHANNEL_NO_ANSWER};
    const std::string unknown = ruva_result_text(12345);
    std::set<std::string> seen;
    for (int code : codes) {
        const std::string text = ruva_result_text(code);
        EXPECT_NE(text, unknown) << code;
        EXPECT_EQ(text.find('\n'), std::string::npos) << code;
        EXPECT_TRUE(seen.insert(text).second) << "shared sentence: " << text;
    }
    EXPECT_EQ(std::string(ruva_result_text(-9)), unknown);
    EXPECT_EQ(std::string(ruva_result_text(VELTO_CHANNEL_FAILED)), ruva_result_text(VELTO_FAILED));
}

// A host line is one line, marked as the host's, bounded; a bad call is refused.
TEST(HostEntries, HostLinesGoIntoTheLogAsOneBoundedLine) {
    velto_sim::DataRoot root;
    velto_test::clear_log();
    EXPECT_EQ(ruva_log_line("payment screen shown"), VELTO_OK);
    EXPECT_EQ(ruva_log_line("two\nlines"), VELTO_OK);
    EXPECT_EQ(ruva_log_line("ends in newline\n"), VELTO_OK);
    const std::string long_text(5000, 'x');
    EXPECT_EQ(ruva_log_line(long_text.c_str()), VELTO_OK);
    EXPECT_EQ(ruva_log_line(nullptr), VELTO_FAILED);
    EXPECT_EQ(velto_test::log_messages(),
              (std::vector<std::string>{"host: payment screen shown\n", "host: two\n",
                                        "host: ends in newline\n",
                                        "host: " + std::string(VELTO_HOST_LINE_MAX, 'x') + "\n"}));
}

// Before any start-up nothing is known and nothing is asked; bad arguments are refused.
TEST(HostEntries, DeviceStatusBeforeStartUp) {
    velto_device_status st;
    EXPECT_EQ(ruva_device_status(VELTO_DEVICE_COUNT, &st), VELTO_FAILED);
    EXPECT_EQ(ruva_device_status(-1, &st), VELTO_FAILED);
    EXPECT_EQ(ruva_device_status(VELTO_DEVICE_HOPPER5, nullptr), VELTO_FAILED);
    ASSERT_EQ(ruva_device_status(VELTO_DEVICE_HOPPER5, &st), VELTO_OK);
    EXPECT_EQ(st.state, VELTO_DEVICE_NOT_STARTED);
    EXPECT_EQ(st.answered, 0);
    EXPECT_EQ(st.hopper_ready, -1);
    EXPECT_EQ(st.hopper_coins_owed, -1);
}

// A start-up that cannot run says why and leaves the host running with nothing started
// (no log file, no thread): config.ini missing, then a deployment setting not sound.
TEST(HostEntries, ReturningStartUpThatCannotRun) {
    velto_sim::DataRoot root;
    setenv("VELTO_APM_HOST", "10.0.0", 1);  // read once, with the data root's settings
    velto_start_report report;
    EXPECT_EQ(ruva_start_api(&report), VELTO_NO_CONFIG);
    EXPECT_EQ(report.result, VELTO_NO_CONFIG);
    EXPECT_EQ(std::string(report.reason), "config.ini missing: " + root.file("config/config.ini"));
    for (const velto_device_report &d : report.device) EXPECT_EQ(d.state, VELTO_DEVICE_NOT_STARTED);
    EXPECT_TRUE(root.list("log").empty());

    // Nothing was started, so the host may try again once the file is there.
    root.write_config({});
    EXPECT_EQ(ruva_start_api(&report), VELTO_BAD_SETTINGS);
    unsetenv("VELTO_APM_HOST");
    EXPECT_EQ(std::string(report.reason).rfind("settings: environment: VELTO_APM_HOST", 0), 0u)
        << report.reason;
    EXPECT_TRUE(root.list("log").empty());
}

// Opens a library port on a model's line, as start-up would.
template <typename Model>
void open_on(MyPort &port, const Model &model, int mode) {
    ASSERT_EQ(port.open(model.path().c_str(), mode), 1);
}

// Lets every device show the library's own readiness again.
struct ReadinessReset {
    ~ReadinessReset() { velto_test::reset_readiness(); }
};

// Devices start-up left not ready (their lines open to models here, so that a byte sent
// would show): every entry that needs one answers at once and sends nothing.
TEST(HostEntries, EntriesOfDevicesNotReadySendNothing) {
    velto_sim::DataRoot root;
    ReadinessReset reset;
    velto_sim::PrinterSim printer;
    velto_sim::QrScannerSim qr;
    velto_sim::HopperSim hopper10, hopper5;
    velto_sim::BillAcceptorSim bill;
    velto_sim::CoinAcceptorSim coin;
    hopper10.load(20);
    MyPort &pp = Comport_printer, &qp = Comport_qrcode, &h10 = Comport_hopper10,
           &h5 = Comport_hopper5, &bp = Comport_bill, &cp = Comport_coin;
    open_on(pp, printer, 0);
    open_on(qp, qr, 0);
    open_on(h10, hopper10, 2);
    open_on(h5, hopper5, 2);
    open_on(bp, bill, 2);
    open_on(cp, coin, 0);
    for (velto::Device d : {velto::Device::Printer, velto::Device::Qrcode, velto::Device::Hopper10,
                            velto::Device::Hopper5, velto::Device::Bill, velto::Device::Coin}) {
        velto::set_device_enabled(d, true);
        velto_test::set_readiness(static_cast<int>(d), VELTO_DEVICE_NOT_READY);
    }
    bill.insert(100);
    velto_test::clear_log();

    auto t0 = std::chrono::steady_clock::now();
    char footer[] = "footer";
    EXPECT_EQ(ruva_print_order_test(footer, footer, footer), VELTO_NOT_READY);
    char random[5] = {}, barcode[20] = {}, left[78] = {}, right[28] = {};
    int sales = 0, tax = 0;
    EXPECT_EQ(ruva_print_invoice("AB12345678", "261205142530", 425, "24549210", "261205120010",
                                 &sales, &tax, random, barcode, left, right),
              VELTO_NOT_READY);
    EXPECT_EQ(std::string(random).size(), 4u) << "the values for the XML file are still there";
    char code[256] = {};
    EXPECT_EQ(ruva_read_qrcode(5, code), VELTO_NOT_READY);
    int paid = -1;
    EXPECT_EQ(ruva_return_n_changes(1, 2, &paid), VELTO_NOT_READY);
    EXPECT_EQ(paid, 0);
    paid = -1;
    EXPECT_EQ(ruva_return_all_changes(1, &paid), VELTO_NOT_READY);
    EXPECT_EQ(paid, 0);
    EXPECT_EQ(ruva_paid2_dollar(), 0);
    EXPECT_EQ(ruva_test(), 0);
    EXPECT_LT(velto_test::ms_since(t0), velto_test::upper_ms(500)) << "no device waits";

    // Nothing was printed, scanned, paid out or taken in.
    velto_test::settle(200);
    EXPECT_TRUE(printer.received().empty());
    EXPECT_TRUE(qr.received().empty());
    EXPECT_TRUE(hopper10.received().empty());
    EXPECT_TRUE(hopper5.received().empty());
    EXPECT_TRUE(bill.received().empty());
    EXPECT_TRUE(coin.received().empty());
    EXPECT_EQ(hopper10.paid_out(), 0);
    // The change that was not paid is logged as every failed payout.
    EXPECT_TRUE(velto_test::logged("ruva_return_n_changes: id=1 error: ret_value=-3\n"));

    // A disabled device whose line was opened by the host itself keeps being used.
    velto_test::set_readiness(VELTO_DEVICE_PRINTER, VELTO_DEVICE_DISABLED);
    EXPECT_EQ(ruva_print_order_test(footer, footer, footer), 0);
    velto_test::set_readiness(VELTO_DEVICE_QRCODE, VELTO_DEVICE_DISABLED);
    qp = MyPort();
    EXPECT_EQ(ruva_read_qrcode(5, code), VELTO_NOT_READY) << "disabled, line closed";
}

// The snapshot never cuts into an exchange: while a payout runs on a hopper the snapshot
// says busy and sends nothing; afterwards it asks and reads the hopper's state.
TEST(HostEntries, DeviceStatusWaitsForNoExchangeAndNeverCutsIntoOne) {
    velto_sim::DataRoot root;
    ReadinessReset reset;
    velto_sim::HopperSim hopper;
    hopper.load(20).coin_time(std::chrono::milliseconds(400));
    open_on(Comport_hopper10, hopper, 2);
    velto::set_device_enabled(velto::Device::Hopper10, true);
    velto_test::set_readiness(VELTO_DEVICE_HOPPER10, VELTO_DEVICE_READY);

    int paid = 0;
    auto payout =
        std::async(std::launch::async, [&] { return ruva_return_n_changes(1, 4, &paid); });
    ASSERT_TRUE(velto_test::wait_until([&] { return hopper.received().size() >= 3; }, 3000ms));
    const velto_sim::Bytes before = hopper.received();
    velto_device_status st;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(ruva_device_status(VELTO_DEVICE_HOPPER10, &st), VELTO_OK);
    EXPECT_LT(velto_test::ms_since(t0), velto_test::upper_ms(100)) << "does not wait";
    EXPECT_EQ(st.busy, 1);
    EXPECT_EQ(st.answered, 0);
    EXPECT_EQ(st.hopper_ready, -1);
    EXPECT_EQ(hopper.received(), before);

    EXPECT_EQ(payout.get(), 0);
    EXPECT_EQ(paid, 4);
    ASSERT_EQ(ruva_device_status(VELTO_DEVICE_HOPPER10, &st), VELTO_OK);
    EXPECT_EQ(st.state, VELTO_DEVICE_READY);
    EXPECT_EQ(st.busy, 0);
    EXPECT_EQ(st.answered, 1);
    EXPECT_EQ(st.hopper_ready, 1);
    EXPECT_EQ(st.hopper_error_code, 0);
    EXPECT_EQ(st.hopper_coins_owed, 0);
}

// The acceptors' snapshot while a payment may be running never takes money off a line:
// with intake on, the bill acceptor is not asked (its escrow message stays for the poll),
// and a coin report that arrives with the coin acceptor's status answer is still counted.
TEST(HostEntries, AcceptorSnapshotsLeaveTheCustomersMoneyOnTheLine) {
    velto_sim::DataRoot root;
    ReadinessReset reset;
    velto_sim::BillAcceptorSim bill;
    velto_sim::CoinAcceptorSim coin;
    open_on(Comport_bill, bill, 2);
    open_on(Comport_coin, coin, 0);
    for (int d : {VELTO_DEVICE_BILL, VELTO_DEVICE_COIN}) {
        velto::set_device_enabled(static_cast<velto::Device>(d), true);
        velto_test::set_readiness(d, VELTO_DEVICE_READY);
    }
    ASSERT_EQ(bill_enable(&Comport_bill), 1);
    ASSERT_EQ(coin_enable(&Comport_coin), 1);
    bill.insert(100);
    coin.insert(10);
    velto_test::settle(200);
    bill.clear_received();

    velto_device_status st;
    ASSERT_EQ(ruva_device_status(VELTO_DEVICE_BILL, &st), VELTO_OK);
    EXPECT_EQ(st.intake, VELTO_INTAKE_ENABLED);
    EXPECT_EQ(st.answered, 0);
    EXPECT_TRUE(bill.received().empty()) << "not asked while intake is on";
    ASSERT_EQ(ruva_device_status(VELTO_DEVICE_COIN, &st), VELTO_OK);
    EXPECT_EQ(st.intake, VELTO_INTAKE_ENABLED);
    EXPECT_EQ(st.answered, 1);

    // Both the note and the coin are still the customer's.
    EXPECT_EQ(ruva_paid2_dollar(), 100);
    EXPECT_EQ(ruva_paid2_dollar(), 10);

    // With intake off the bill acceptor is asked and says so.
    ASSERT_EQ(bill_disable(&Comport_bill), 1);
    ASSERT_EQ(coin_disable(&Comport_coin), 1);
    velto_test::settle(100);
    ASSERT_EQ(ruva_device_status(VELTO_DEVICE_BILL, &st), VELTO_OK);
    EXPECT_EQ(st.answered, 1);
    EXPECT_EQ(st.status_byte, 0x5E);
    EXPECT_EQ(st.intake, VELTO_INTAKE_DISABLED);
    ASSERT_EQ(ruva_device_status(VELTO_DEVICE_COIN, &st), VELTO_OK);
    EXPECT_EQ(st.intake, VELTO_INTAKE_DISABLED);
}

// The host examples' lines.
struct HostRun {
    int status = -1;
    std::string out;
    bool has(const std::string &line) const { return out.find(line + "\n") != std::string::npos; }
};

struct Example {
    const char *name;
    bool python;
};

void PrintTo(const Example &e, std::ostream *os) {
    *os << e.name;
}

class HostExample : public velto_test::DataRootTest, public ::testing::WithParamInterface<Example> {
  protected:
    HostRun run() {
        std::vector<std::string> argv;
        HostRun r;
        if (GetParam().python) {
            setenv("VELTO_API_LIBRARY", VELTO_API_LIBRARY, 1);
#ifdef VELTO_SANITIZER_PRELOAD
            // The interpreter is not built with the sanitizers: their runtime comes first.
            setenv("LD_PRELOAD", VELTO_SANITIZER_PRELOAD, 1);
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
            argv = {"python3", VELTO_PYTHON_HOST};
        } else {
#ifdef VELTO_HOST_EMULATOR
            argv.push_back(VELTO_HOST_EMULATOR);
#endif
            argv.push_back(VELTO_C_HOST);
        }
        r.out = velto_test::run_program(argv, &r.status);
        unsetenv("LD_PRELOAD");
        return r;
    }
};

TEST_P(HostExample, SurvivesAnUnpluggedPrinterAndASilentHopper) {
#ifdef VELTO_HOST_EMULATOR
    // Cross-built: this machine's Python cannot load the kiosk board's library.
    if (GetParam().python) GTEST_SKIP() << "the Python host runs natively only";
#endif
    velto_sim::KioskDevices dev;
    dev.hopper10.silent(true);
    dev.edc.result_code("5102");  // the card is declined
    velto_sim::DevicePaths paths = dev.paths(velto_sim::KioskDevices::Board::Main);
    paths.printer = root.file("unplugged-printer");  // the line's device is gone
    root.write_config(paths);
    velto_sim::PmsListener pms;

    HostRun r = run();
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << "\n" << r.out;

    // The report: both failures with the texts of today's log and PMS lines.
    EXPECT_TRUE(r.has("start: result=-3 reason=not ready: hopper10, printer")) << r.out;
    EXPECT_TRUE(r.has("device printer: not ready: printer_init: error")) << r.out;
    EXPECT_TRUE(r.has("device hopper10: not ready: ruva_init_api: hopper_reset(10): error"));
    for (const char *ready : {"hopper50", "hopper5", "hopper1", "card", "qrcode"}) {
        EXPECT_TRUE(r.has(std::string("device ") + ready + ": ready")) << ready << "\n" << r.out;
    }
    EXPECT_TRUE(r.has("device bill: disabled"));
    // Start-up went on past the printer: the devices after it were brought up.
    EXPECT_LT(r.out.find("]: printer_init: error\n"), r.out.find("]: epay_init: ok\n"));

    // Entries of devices not ready: "out of order" at once, nothing sent.
    EXPECT_TRUE(r.has("ticket: out of order")) << r.out;
    EXPECT_TRUE(
        r.has("change: result=-3 (" + std::string(ruva_result_text(VELTO_NOT_READY)) + ")"));
    EXPECT_TRUE(r.has("change: paid=0"));
    EXPECT_TRUE(dev.printer.flush().empty());
    // Only the start-up's checks reached the silent hopper (status, command mode,
    // reset); no payout was prepared or started on it afterwards.
    const velto_sim::Bytes heard_by_hopper = dev.hopper10.received();
    EXPECT_FALSE(heard_by_hopper.empty());
    for (std::uint8_t b : heard_by_hopper) {
        EXPECT_TRUE(b == 0x80 || b == 0x70 || b == 0x73) << std::hex << int(b);
    }

    // The snapshot of a ready hopper asks it; the silent one is not asked.
    EXPECT_TRUE(r.has("status hopper50: state=ready busy=0 answered=1 ready=1 error=0 owed=0"))
        << r.out;
    EXPECT_TRUE(
        r.has("status hopper10: state=not ready busy=0 answered=0 ready=-1 error=-1 owed=-1"));

    // The host's line is in the log file, marked as the host's.
    std::vector<std::string> logs = root.list("log");
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = root.read("log/" + logs[0]);
    EXPECT_NE(log.find("]: host: kiosk_host: serving, out of order devices shown\n"),
              std::string::npos);
    EXPECT_NE(log.find("]: ruva_return_n_changes: id=1 error: ret_value=-3\n"), std::string::npos);
    // A declined card shows its code (and reaches the PMS below).
    EXPECT_TRUE(
        r.has("card: result=-10 (" + std::string(ruva_result_text(VELTO_CARD_DECLINED)) + ")"))
        << r.out;
    EXPECT_TRUE(r.has("card: declined, code 5102"));
    EXPECT_TRUE(r.has("done"));
    if (GetParam().python) {
        EXPECT_TRUE(r.has("kiosk_host: finally ran"));
    }

    // The PMS got the same failures (and the change that was not paid).
    std::vector<std::string> messages;
    for (const auto &d : pms.with_flag("message")) messages.push_back(d.text());
    auto heard = [&](const std::string &m) {
        for (const std::string &t : messages) {
            if (t.find("'messages':'" + m + "'}") != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(heard("printer_init: error")) << ::testing::PrintToString(messages);
    EXPECT_TRUE(heard("ruva_init_api: hopper_reset(10): error"));
    EXPECT_TRUE(heard("ruva_return_n_changes: id=1 error: ret_value=-3"));
    EXPECT_TRUE(heard("ruva_card_payment: declined: amount=80 result=5102"));
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostExample,
                         ::testing::Values(Example{"c", false}, Example{"python", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
