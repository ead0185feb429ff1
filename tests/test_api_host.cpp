// The host's services and the start-up that returns. The kiosk hosts of examples/ (C and
// Python) start against the device models with the printer's line unplugged and the
// NT$10 hopper silent: they keep running, their start report names both failures with
// the lines the log and the PMS got, and the entries that need those devices answer
// "not ready" at once while the others still work.
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"
#include "velto_api.h"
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

// Without config.ini the returning start-up says so and leaves the host running with
// nothing started: no log file, no thread.
TEST(HostEntries, ReturningStartUpWithoutConfiguration) {
    velto_sim::DataRoot root;
    velto_start_report report;
    EXPECT_EQ(ruva_start_api(&report), VELTO_NO_CONFIG);
    EXPECT_EQ(report.result, VELTO_NO_CONFIG);
    EXPECT_EQ(std::string(report.reason), "config.ini missing: " + root.file("config/config.ini"));
    for (const velto_device_report &d : report.device) EXPECT_EQ(d.state, VELTO_DEVICE_NOT_STARTED);
    EXPECT_TRUE(root.list("log").empty());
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
    velto_sim::KioskDevices dev;
    dev.hopper10.silent(true);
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
    EXPECT_TRUE(r.has("change: result=-3 (" + std::string(ruva_result_text(VELTO_NOT_READY)) + ")"));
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
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostExample,
                         ::testing::Values(Example{"c", false}, Example{"python", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
