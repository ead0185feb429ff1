// The start-up entries: the kiosk application's side (main role), the cash machine
// (APM role) and the card-terminal-only start used on the bench. Each brings up the log
// writer, the UDP endpoint and every device that config.ini enables, in a fixed order
// with fixed attempts and pauses, and leaves the acceptors reset and disabled. A device
// that cannot be brought up ends the whole host process: the kiosk must not take money
// with half of its devices missing.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstring>

#include "base/trace.h"
#include "base/device_table.h"
#include "base/line_io.h"
#include "base/log_internal.h"
#include "base/paths.h"
#include "base/settings_check.h"
#include "velto/api_init.h"
#include "velto/devices.h"
#include "velto/epay.h"
#include "velto/net.h"
#include "velto/print.h"
#include "velto/qrcode.h"
#include "velto_build_version.h"

namespace {

// "VER 2.2.0+412.g1a2b3c4d5e": the build version, the same text ruva_version() gives.
constexpr char kVersion[] = "VER " VELTO_BUILD_VERSION_TEXT;

using velto::Device;

constexpr long kStartPauseMs = 5000;        // after the version line, and after the opens
constexpr int kOpenTries = 10;              // opens and acceptor disables
constexpr long kOpenPauseMs = 1000;         // after each failed open or disable
constexpr int kResetTries = 10;             // acceptor resets
constexpr long kResetPauseMs = 100;         // after each failed reset
constexpr long kAfterResetPauseMs = 1000;   // an acceptor settles after its reset
constexpr long kApmSettlePauseMs = 2000;    // the cash machine's extra pause per acceptor
constexpr int kHopperChecks = 3;            // status checks per hopper
constexpr long kHopperResetPauseMs = 6000;  // a hopper restarts after its reset

// The message of a failed step: one log line, also sent to the PMS. The longest is the
// unwritable log folder's: 38 characters of text, a data-root path of at most 300
// characters (as log_filename holds), the newline and the NUL.
constexpr std::size_t kMessageSize = 384;

// The folders under the data root that the library writes into: the log files, the
// card terminal's result files (in per-day folders) and the e-invoice XML files.
constexpr const char *kDataFolders[] = {"log", "epay", "xml"};
constexpr mode_t kFolderMode = 0755;

enum class Role { Main, Apm };

// Start-up runs once per process: a second start would open every port again and start
// a second log writer (and watchdog) beside the first.
std::atomic<bool> g_started{false};

bool first_start() {
    return !g_started.exchange(true);
}

// Sleeps the whole pause, also when a signal interrupts it.
void pause_ms(long ms) {
    velto::pause_us(static_cast<long long>(ms) * 1000LL);
}

bool enabled(Device d) {
    return velto::device_enabled(d);
}

// Logs text and ends the process with status -1. The log line is written to the log
// file before the process ends; with report_to_pms it also goes to the PMS (which
// drops the final newline). The log writer and the watchdog are still running, so the
// process ends without running static destructors under them.
[[noreturn]] void fail(const char *text, bool report_to_pms) {
    char message[kMessageSize];
    std::snprintf(message, sizeof message, "%s", text);
    write_log(message);
    if (report_to_pms) send_pms_message(message);
    velto::log_flush();
    velto::trace_flush();
    _exit(-1);
}

void log_text(const char *text) {
    char message[kMessageSize];
    std::snprintf(message, sizeof message, "%s", text);
    write_log(message);
}

// Creates the data root's folders that are missing (a fresh board, a folder removed by
// hand). A folder that cannot be made is logged; the files written into it will fail.
void make_data_folders() {
    for (const char *folder : kDataFolders) {
        char path[kMessageSize];
        if (!velto::data_path(path, sizeof path, folder)) continue;
        if (mkdir(path, kFolderMode) != 0 && errno != EEXIST) {
            velto::write_logf("init_folders: cannot create %s: %s\n", path, std::strerror(errno));
        }
    }
}

// Creates the log file. A log folder that cannot be written is said at once (on
// standard output: there is no log file to hold it); the text is kept in `report` for
// the PMS, which the endpoint set up later can reach. Empty report: the log is fine.
void start_log_file(char *report, std::size_t size) {
    report[0] = '\0';
    if (init_log() == 0) return;
    char folder[kMessageSize];
    if (!velto::data_path(folder, sizeof folder, "log")) folder[0] = '\0';
    std::snprintf(report, size, "init_log: cannot write the log folder %s\n", folder);
    log_text(report);
}

// The deployment settings (velto.conf and the environment), read right after config.ini.
// One that is not sound ends the process with status -1 before the log writer, the
// watchdog and the UDP endpoint start: the error line ("settings: <file> line <n>:
// <setting>..." or "settings: environment: ...") goes to standard error, standard output
// and, when with_log_file, into a log file of its own; it cannot reach the PMS yet.
void load_settings(bool with_log_file) {
    const velto::Settings &s = velto::settings();  // logs the error, if any, once
    if (s.error_what[0] == '\0') return;
    velto::trace_err("settings: %s: %s\n", s.error_where, s.error_what);
    if (with_log_file && init_log() == 0) velto::log_flush();
    velto::trace_flush();
    _exit(-1);
}

// Only the low byte of a device function's result counts: any nonzero value ends the
// retries, and only 1 is success.
template <typename Fn>
int low_byte(Fn fn) {
    return static_cast<int>(fn()) & 0xff;
}

// Calls fn up to `tries` times, pausing after every failed attempt (the last one
// included). The final result: 1 success, anything else failure.
template <typename Fn>
int retry(Fn fn, int tries, long pause_ms_each) {
    int result = 0;
    for (int attempt = 0; attempt < tries; ++attempt) {
        result = low_byte(fn);
        if (result != 0) break;
        pause_ms(pause_ms_each);
    }
    return result;
}

template <typename Fn>
void open_device(Fn fn, const char *ok_text, const char *error_text) {
    if (retry(fn, kOpenTries, kOpenPauseMs) == 1) {
        log_text(ok_text);
    } else {
        fail(error_text, true);
    }
}

struct HopperLine {
    Device device;
    MyPort *port;
    const char *open_ok;
    const char *open_error;
    const char *check_ok;
    const char *check_error;
};

const HopperLine kHoppers[] = {
    {Device::Hopper50, &Comport_hopper50, "hopper_init(50): ok\n", "hopper_init(50): error\n",
     "ruva_init_api: hopper_reset(50): ok\n", "ruva_init_api: hopper_reset(50): error\n"},
    {Device::Hopper10, &Comport_hopper10, "hopper_init(10): ok\n", "hopper_init(10): error\n",
     "ruva_init_api: hopper_reset(10): ok\n", "ruva_init_api: hopper_reset(10): error\n"},
    {Device::Hopper5, &Comport_hopper5, "hopper_init(5) ok\n", "hopper_init(5) error\n",
     "ruva_init_api: hopper_reset(5): ok\n", "ruva_init_api: hopper_reset(5): error\n"},
    {Device::Hopper1, &Comport_hopper1, "hopper_init(1) ok\n", "hopper_init(1) error\n",
     "ruva_init_api: hopper_reset(1): ok\n", "ruva_init_api: hopper_reset(1): error\n"},
};

// A hopper is ready when its status says so; otherwise it is reset and given time to
// restart, up to three checks in all.
void check_hopper(const HopperLine &h) {
    int result = 0;
    for (int check = 0; check < kHopperChecks; ++check) {
        result = low_byte([&] { return hopper_status(h.port); });
        if (result != 0) break;
        hopper_reset(h.port);
        pause_ms(kHopperResetPauseMs);
    }
    if (result == 1) {
        log_text(h.check_ok);
    } else {
        fail(h.check_error, true);
    }
}

// The steps both roles share, from the log writer to the hopper checks.
void start_up(Role role) {
    velto::trace_puts(kVersion);
    velto::trace_flush();
    pause_ms(kStartPauseMs);
    init_config();
    make_data_folders();
    load_settings(true);

    // The kiosk still takes payments without a log file; the writer keeps trying the
    // folder and the lines wait in the (bounded) queue meanwhile.
    char log_problem[kMessageSize];
    start_log_file(log_problem, sizeof log_problem);
    // log_mutex is statically initialised with default attributes; initialising it again
    // here could clash with a host thread that already logs.
    pthread_create(&write_log_handle, nullptr, write_log_task, nullptr);
    if (role == Role::Main) {
        prev_watchdog_pms_sent_time = -1;
        pthread_create(&watchdog_handle, nullptr, watchdog_task, nullptr);
        log_text("init_log & watchdog ok\n");
    } else {
        log_text("init_log ok\n");
    }
    velto::write_logf("Version: %s\n", kVersion);

    if (role == Role::Main) {
        if (init_udp() != 1) fail("init_udp: error\n", false);
        log_text("init_udp ok\n");
    } else {
        if (init_udp_apm() != 1) fail("init_udp_apm: error\n", false);
        log_text("init_udp_apm ok\n");
    }
    if (log_problem[0] != '\0') send_pms_message(log_problem);

    get_myip(myip);
    velto::write_logf("myip=%s\n", myip);
    testmode_flag = 0;

    if (enabled(Device::Printer)) {
        open_device([] { return printer_init(&Comport_printer); }, "printer_init: ok\n",
                    "printer_init: error\n");
    }
    if (role == Role::Main && enabled(Device::Qrcode)) {
        open_device([] { return qrcode_init(&Comport_qrcode); }, "qrcode_init: ok\n",
                    "qrcode_init: error\n");
    }
    if (enabled(Device::Bill)) {
        open_device([] { return bill_init(&Comport_bill); }, "bill_init: ok\n",
                    "bill_init: error\n");
    }
    if (enabled(Device::Coin)) {
        open_device([] { return coin_init(&Comport_coin); }, "coin_init: ok\n",
                    "coin_init: error\n");
    }
    for (int i = 0; i < 4; ++i) {
        const HopperLine &h = kHoppers[i];
        if (!enabled(h.device)) continue;
        // hopper_init opens the path as it is given: a copy cut to the slot's 49
        // characters.
        char path[velto::kConfigSlotSize];
        std::snprintf(path, sizeof path, "%.*s", velto::kConfigSlotSize - 1,
                      velto::device_path(h.device));
        open_device([&] { return hopper_init(h.port, path); }, h.open_ok, h.open_error);
    }
    if (enabled(Device::Epay)) {
        open_device([] { return epay_init(&Comport_epay); }, "epay_init: ok\n",
                    "epay_init: error\n");
    }

    pause_ms(kStartPauseMs);

    if (enabled(Device::Bill)) {
        log_text("bill_reset: start\n");
        if (retry([] { return bill_reset(&Comport_bill); }, kResetTries, kResetPauseMs) != 1) {
            fail("bill_reset: error\n", true);
        }
        log_text("bill_reset ok\n");
        pause_ms(kAfterResetPauseMs);
    }
    if (role == Role::Apm) pause_ms(kApmSettlePauseMs);
    if (enabled(Device::Bill)) {
        // A disable that never takes is logged; the acceptor still ignores notes until a
        // payment enables it, so start-up goes on.
        int status = retry([] { return bill_disable(&Comport_bill); }, kOpenTries, kOpenPauseMs);
        velto::write_logf("bill_disable: status=%d\n", status == 1 ? 1 : 0);
    }

    if (enabled(Device::Coin)) {
        if (retry([] { return coin_reset(&Comport_coin); }, kResetTries, kResetPauseMs) != 1) {
            fail("coin_reset(coin) error\n", true);
        }
        log_text("coin_reset(coin) ok\n");
        pause_ms(kAfterResetPauseMs);
    }
    if (role == Role::Apm) pause_ms(kApmSettlePauseMs);
    if (enabled(Device::Coin)) {
        int status = retry([] { return coin_disable(&Comport_coin); }, kOpenTries, kOpenPauseMs);
        velto::write_logf("coin_disable(coin): status=%d\n", status == 1 ? 1 : 0);
    }

    for (const HopperLine &h : kHoppers) {
        if (enabled(h.device)) check_hopper(h);
    }
}

}  // namespace

int ruva_init_api(void) {
    if (!first_start()) return -1;
    start_up(Role::Main);
    return 0;
}

int ruva_init_apm_api(void) {
    if (!first_start()) return -1;
    start_up(Role::Apm);
    return 0;
}

int ruva_init_api_test(void) {
    if (!first_start()) return -1;
    velto::trace_puts(kVersion);
    velto::trace_flush();
    init_config();
    make_data_folders();
    load_settings(false);
    if (!enabled(Device::Epay)) return 0;
    // No log writer and no UDP endpoint here: the lines go to standard output only, and
    // a failure is not reported to the PMS.
    if (retry([] { return epay_init(&Comport_epay); }, kOpenTries, kOpenPauseMs) != 1) {
        fail("epay_init: error\n", false);
    }
    log_text("epay_init: ok\n");
    return 0;
}
