// The start-up entries: the kiosk application's side (main role), the cash machine
// (APM role) and the card-terminal-only start used on the bench. Each brings up the log
// writer, the UDP endpoint and every device that config.ini enables, in a fixed order
// with fixed attempts and pauses, and leaves the acceptors reset and disabled.
//
// One start-up routine serves two kinds of entry. The ending entries (ruva_init_api,
// ruva_init_apm_api) end the whole host process at the first device that cannot be
// brought up, as supervisors that restart the kiosk expect. The returning entries
// (ruva_start_api, ruva_start_apm_api) log and report that device the same way, mark it
// not ready, skip its later steps and go on: the kiosk keeps serving what still works
// (card payments without a printer) and its screen can say "out of order" for the rest.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstring>

#include "base/trace.h"
#include "base/device_state.h"
#include "base/device_table.h"
#include "base/line_io.h"
#include "base/log_internal.h"
#include "base/paths.h"
#include "base/settings_check.h"
#include "base/settings.h"
#include "velto/api_init.h"
#include "velto/api_results.h"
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

// What start-up does with a device that cannot be brought up: end the process (the
// ending entries), or mark the device not ready and go on (the returning entries).
enum class OnFailure { EndProcess, KeepGoing };

// A start-up that could not run: its result and one line saying why.
struct Outcome {
    int result = VELTO_OK;
    char reason[VELTO_REASON_SIZE] = {};
};

// Start-up runs once per process: a second start would open every port again and start
// a second log writer (and watchdog) beside the first.
std::atomic<bool> g_started{false};

bool first_start() {
    return !g_started.exchange(true);
}

// A start-up that stopped before it started anything (config.ini missing, settings not
// sound) may be tried again.
void release_start() {
    g_started.store(false);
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
// The returning entries instead return false with the same text in `reason` (without
// the newline) and create no log file: nothing is started.
void settings_error_exit(const velto::Settings &s, bool with_log_file) {
    velto::trace_err("settings: %s: %s\n", s.error_where, s.error_what);
    if (with_log_file && init_log() == 0) velto::log_flush();
    velto::trace_flush();
    _exit(-1);
}

void load_settings(bool with_log_file) {
    const velto::Settings &s = velto::settings();  // logs the error, if any, once
    if (s.error_what[0] == '\0') return;
    settings_error_exit(s, with_log_file);
}

bool settings_sound(char *reason, std::size_t size) {
    const velto::Settings &s = velto::settings();  // logs the error, if any, once
    if (s.error_what[0] == '\0') return true;
    velto::trace_err("settings: %s: %s\n", s.error_where, s.error_what);
    velto::trace_flush();
    // One line of the report: the file and line (short), and the setting's fault cut to
    // what the report's reason holds ("settings: " + 100 + ": " + 260 < 384).
    std::snprintf(reason, size, "settings: %.100s: %.260s", s.error_where, s.error_what);
    return false;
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

constexpr Device kAllDevices[velto::kDeviceCount] = {
    Device::Hopper50, Device::Hopper10, Device::Hopper5, Device::Hopper1, Device::Bill,
    Device::Coin,     Device::Epay,     Device::Printer, Device::Qrcode,
};

class StartUp {
  public:
    StartUp(Role role, OnFailure on_failure) : role_(role), on_failure_(on_failure) {}

    // Runs the start-up; the outcome of a start-up that could not run, else VELTO_OK
    // (the devices' readiness is then in the device state).
    Outcome run();

  private:
    // A device still in the running: enabled, used by this role, nothing failed yet.
    bool live(Device d) const { return live_[static_cast<int>(d)]; }

    // A device step failed: logged and reported to the PMS; then the process ends, or
    // the device is marked not ready and its later steps are skipped.
    void device_failed(Device d, const char *text) {
        if (on_failure_ == OnFailure::EndProcess) fail(text, true);
        char message[kMessageSize];
        std::snprintf(message, sizeof message, "%s", text);
        write_log(message);
        send_pms_message(message);
        velto::set_readiness(d, velto::Readiness::NotReady, text);
        live_[static_cast<int>(d)] = false;
    }

    template <typename Fn>
    void open_device(Device d, Fn fn, const char *ok_text, const char *error_text) {
        if (!live(d)) return;
        if (retry(fn, kOpenTries, kOpenPauseMs) == 1) {
            log_text(ok_text);
        } else {
            device_failed(d, error_text);
        }
    }

    // A hopper is ready when its status says so; otherwise it is reset and given time
    // to restart, up to three checks in all.
    void check_hopper(const HopperLine &h) {
        if (!live(h.device)) return;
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
            device_failed(h.device, h.check_error);
        }
    }

    Outcome cannot_run(int result, const char *reason) {
        Outcome o;
        o.result = result;
        std::snprintf(o.reason, sizeof o.reason, "%s", reason);
        return o;
    }

    Role role_;
    OnFailure on_failure_;
    bool live_[velto::kDeviceCount] = {};
};

Outcome StartUp::run() {
    velto::trace_puts(kVersion);
    velto::trace_flush();
    pause_ms(kStartPauseMs);
    if (on_failure_ == OnFailure::EndProcess) {
        init_config();  // a missing file ends the process with status 0
    } else if (!velto::read_config()) {
        char path[300];  // as init_config's: a data root of at most 280 characters
        if (!velto::data_path(path, sizeof path, "config/config.ini")) path[0] = '\0';
        char reason[VELTO_REASON_SIZE];
        std::snprintf(reason, sizeof reason, "config.ini missing: %s", path);
        velto::trace_puts(reason);
        velto::trace_flush();
        return cannot_run(VELTO_NO_CONFIG, reason);
    }
    if (on_failure_ == OnFailure::EndProcess) {
        make_data_folders();
        load_settings(true);
    } else {
        char reason[VELTO_REASON_SIZE];
        if (!settings_sound(reason, sizeof reason)) return cannot_run(VELTO_BAD_SETTINGS, reason);
        make_data_folders();
    }

    // Which devices take part: enabled in config.ini and used by this role. The others
    // are refused by the entries that need them from now on.
    for (Device d : kAllDevices) {
        bool used = enabled(d) && !(role_ == Role::Apm && d == Device::Qrcode);
        live_[static_cast<int>(d)] = used;
        velto::set_readiness(d, used ? velto::Readiness::NotStarted : velto::Readiness::Disabled);
    }

    // The kiosk still takes payments without a log file; the writer keeps trying the
    // folder and the lines wait in the (bounded) queue meanwhile.
    char log_problem[kMessageSize];
    start_log_file(log_problem, sizeof log_problem);
    // log_mutex is statically initialised with default attributes; initialising it again
    // here could clash with a host thread that already logs.
    pthread_create(&write_log_handle, nullptr, write_log_task, nullptr);
    if (role_ == Role::Main) {
        prev_watchdog_pms_sent_time = -1;
        pthread_create(&watchdog_handle, nullptr, watchdog_task, nullptr);
        log_text("init_log & watchdog ok\n");
    } else {
        log_text("init_log ok\n");
    }
    velto::write_logf("Version: %s\n", kVersion);

    const bool main_role = role_ == Role::Main;
    if ((main_role ? init_udp() : init_udp_apm()) != 1) {
        const char *text = main_role ? "init_udp: error\n" : "init_udp_apm: error\n";
        if (on_failure_ == OnFailure::EndProcess) fail(text, false);
        log_text(text);
        for (Device d : kAllDevices) {
            if (live(d)) velto::set_readiness(d, velto::Readiness::NotReady, text);
        }
        velto::log_flush();
        return cannot_run(VELTO_NO_UDP, main_role ? "init_udp: error" : "init_udp_apm: error");
    }
    log_text(main_role ? "init_udp ok\n" : "init_udp_apm ok\n");
    if (log_problem[0] != '\0') send_pms_message(log_problem);

    get_myip(myip);
    velto::write_logf("myip=%s\n", myip);
    testmode_flag = 0;

    open_device(
        Device::Printer, [] { return printer_init(&Comport_printer); }, "printer_init: ok\n",
        "printer_init: error\n");
    open_device(
        Device::Qrcode, [] { return qrcode_init(&Comport_qrcode); }, "qrcode_init: ok\n",
        "qrcode_init: error\n");
    open_device(
        Device::Bill, [] { return bill_init(&Comport_bill); }, "bill_init: ok\n",
        "bill_init: error\n");
    open_device(
        Device::Coin, [] { return coin_init(&Comport_coin); }, "coin_init: ok\n",
        "coin_init: error\n");
    for (const HopperLine &h : kHoppers) {
        // hopper_init opens the path as it is given: a copy cut to the slot's 49
        // characters.
        char path[velto::kConfigSlotSize];
        std::snprintf(path, sizeof path, "%.*s", velto::kConfigSlotSize - 1,
                      velto::device_path(h.device));
        open_device(
            h.device, [&] { return hopper_init(h.port, path); }, h.open_ok, h.open_error);
    }
    open_device(
        Device::Epay, [] { return epay_init(&Comport_epay); }, "epay_init: ok\n",
        "epay_init: error\n");

    pause_ms(kStartPauseMs);

    if (live(Device::Bill)) {
        log_text("bill_reset: start\n");
        if (retry([] { return bill_reset(&Comport_bill); }, kResetTries, kResetPauseMs) != 1) {
            device_failed(Device::Bill, "bill_reset: error\n");
        } else {
            log_text("bill_reset ok\n");
            pause_ms(kAfterResetPauseMs);
        }
    }
    if (role_ == Role::Apm) pause_ms(kApmSettlePauseMs);
    if (live(Device::Bill)) {
        // A disable that never takes is logged; the acceptor still ignores notes until a
        // payment enables it, so start-up goes on.
        int status = retry([] { return bill_disable(&Comport_bill); }, kOpenTries, kOpenPauseMs);
        velto::write_logf("bill_disable: status=%d\n", status == 1 ? 1 : 0);
    }

    if (live(Device::Coin)) {
        if (retry([] { return coin_reset(&Comport_coin); }, kResetTries, kResetPauseMs) != 1) {
            device_failed(Device::Coin, "coin_reset(coin) error\n");
        } else {
            log_text("coin_reset(coin) ok\n");
            pause_ms(kAfterResetPauseMs);
        }
    }
    if (role_ == Role::Apm) pause_ms(kApmSettlePauseMs);
    if (live(Device::Coin)) {
        int status = retry([] { return coin_disable(&Comport_coin); }, kOpenTries, kOpenPauseMs);
        velto::write_logf("coin_disable(coin): status=%d\n", status == 1 ? 1 : 0);
    }

    for (const HopperLine &h : kHoppers) check_hopper(h);

    for (Device d : kAllDevices) {
        if (live(d)) velto::set_readiness(d, velto::Readiness::Ready);
    }
    return Outcome{};
}

// Fills the host's report from the device state and the outcome; the entry's result.
int finish(const Outcome &outcome, velto_start_report *report) {
    int result = outcome.result;
    char not_ready[VELTO_REASON_SIZE] = {};
    std::size_t used = 0;
    for (Device d : kAllDevices) {
        if (velto::readiness(d) != velto::Readiness::NotReady) continue;
        if (result == VELTO_OK) result = VELTO_NOT_READY;
        int n = std::snprintf(not_ready + used, sizeof not_ready - used, "%s%s",
                              used == 0 ? "not ready: " : ", ", velto::device_info(d).name);
        if (n > 0) used = std::min(sizeof not_ready - 1, used + static_cast<std::size_t>(n));
    }
    if (report == nullptr) return result;
    std::memset(report, 0, sizeof *report);
    report->result = result;
    std::snprintf(report->reason, sizeof report->reason, "%s",
                  outcome.result != VELTO_OK ? outcome.reason : not_ready);
    for (Device d : kAllDevices) {
        velto_device_report &r = report->device[static_cast<int>(d)];
        r.state = static_cast<int>(velto::readiness(d));
        velto::readiness_text(d, r.text, sizeof r.text);
    }
    return result;
}

int start_returning(Role role, velto_start_report *report) {
    if (!first_start()) {
        Outcome o;
        o.result = VELTO_ALREADY_STARTED;
        std::snprintf(o.reason, sizeof o.reason, "%s",
                      "the library was already started in this process");
        return finish(o, report);
    }
    Outcome o = StartUp(role, OnFailure::KeepGoing).run();
    if (o.result == VELTO_NO_CONFIG || o.result == VELTO_BAD_SETTINGS) release_start();
    return finish(o, report);
}

}  // namespace

int ruva_init_api(void) {
    if (!first_start()) return -1;
    StartUp(Role::Main, OnFailure::EndProcess).run();
    return 0;
}

int ruva_init_apm_api(void) {
    if (!first_start()) return -1;
    StartUp(Role::Apm, OnFailure::EndProcess).run();
    return 0;
}

int ruva_start_api(velto_start_report *report) {
    return start_returning(Role::Main, report);
}

int ruva_start_apm_api(velto_start_report *report) {
    return start_returning(Role::Apm, report);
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
