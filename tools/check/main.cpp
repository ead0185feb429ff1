// velto-check: checks a kiosk's devices one by one through the library's own drivers
// and says, device by device, whether it answers and why not. For the technician at the
// kiosk; run it with the kiosk service stopped (a line the service holds shows BUSY).
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "check.h"
#include "velto_build_version.h"

namespace {

using namespace velto_check;

// Exit statuses. Because of the order the result loop in run applies them, Fail and Busy outweigh
// Warn: a run with one WARN row and one FAIL row exits 1, not 3.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitWarned = 3;  // everything works, but a row says WARN
// The upper bound for --timeout in seconds. The help text and the message parse returns both spell
// out 600, so they must change with it.
constexpr int kMaxTimeout = 600;

const char kHelp[] =
    "usage: velto-check [options] [command]\n"
    "\n"
    "Checks the kiosk's devices through the kiosk library's own drivers. Stop the kiosk\n"
    "service first: a device line the service holds is reported as BUSY and not touched.\n"
    "\n"
    "Commands:\n"
    "  (none)                        one harmless exchange with every device enabled in\n"
    "                                config.ini; nothing is paid out, printed or charged:\n"
    "                                  hoppers: status, error code and remaining coins\n"
    "                                  bill and coin acceptors: disable, then status (left\n"
    "                                  disabled)\n"
    "                                  card terminal: the terminate request (type 70,\n"
    "                                  amount 0), which only ends a transaction waiting at\n"
    "                                  the terminal and changes nothing on an idle one; with\n"
    "                                  --card-open-only the line is only opened and drained\n"
    "                                  printer: the line is opened (it answers nothing)\n"
    "                                  QR scanner: light on, light off\n"
    "  hopper 50|10|5|1 dispense N   pays out exactly N coins (1 to 10) from that hopper\n"
    "  hopper 50|10|5|1 reset        sends the hopper its reset command: clears its error\n"
    "                                code and the coins its last payout still owes (shown\n"
    "                                first; they are not paid), not a fault whose cause is\n"
    "                                still there; refused by a hopper without command mode\n"
    "  bill accept                   enables the bill acceptor for one note, shows it, stacks\n"
    "                                it only if you say so (otherwise returns it), disables\n"
    "  coin accept                   enables the coin acceptor for one coin, shows its value,\n"
    "                                disables (the coin stays in the cash box)\n"
    "  printer test-page             prints a page with the line settings, the date, Chinese\n"
    "                                text, a CODE39 bar code and a QR code\n"
    "  qr read                       waits for one QR code and shows it\n"
    "  card                          a NT$1 card payment you approve on the terminal, then\n"
    "                                its void; shows both results and the result file\n"
    "  channel                       one status exchange with the cash machine\n"
    "                                (VELTO_APM_HOST), authenticated with VELTO_APM_KEY:\n"
    "                                OK, WARN \"not authenticated\" (neither board holds a\n"
    "                                key: cash works unauthenticated), FAIL \"no key\" (one\n"
    "                                board only), \"key mismatch\" or \"no answer\"; moves\n"
    "                                nothing and may run beside the kiosk service\n"
    "\n"
    "Options:\n"
    "  --data-root DIR     the kiosk's data root (default: $VELTO_DATA_ROOT, else /lpr_data);\n"
    "                      the devices are read from DIR/config/config.ini\n"
    "  --json              print the results as one JSON document, with the time (UTC),\n"
    "                      host name, kiosk id (config.ini's first record) and versions\n"
    "  --yes               act without asking (dispense, accept, test-page, card)\n"
    "  --timeout S         wait up to S seconds (1 to 600) for a note, coin or QR code\n"
    "                      (default 30)\n"
    "  --card-open-only    the default check only opens and drains the card terminal's line\n"
    "  --verbose           show the library's trace and log lines on standard error\n"
    "  --help              this text\n"
    "  --version           the build's version, and exit\n"
    "\n"
    "Results: OK, WARN (works, but see why), FAIL (with the reason), BUSY (held by another\n"
    "program, normally the kiosk service), SKIPPED (disabled in config.ini, or not\n"
    "confirmed).\n"
    "Exit status: 0 every checked device OK; 1 a device failed or was busy; 2 usage,\n"
    "configuration or settings (velto.conf, environment) error, the cause on one line;\n"
    "3 everything works but a row says WARN.\n"
    "Ctrl-C: the current step ends safely: acceptors are disabled, a note in escrow is\n"
    "returned, a payout under way is waited for and counted; no new payout is started.\n";

// What parse fills in from the command line. options is handed unchanged to the check functions;
// the other fields are used by run only.
struct Args {
    Options options;
    bool json = false;
    bool verbose = false;
    bool help = false;
    std::string data_root;
    // Every argument that does not start with '-', plus a lone "-", kept in order. run matches
    // these words against the known commands.
    std::vector<std::string> words;  // the command
};

// The first error as one line; empty when the arguments are good.
std::string parse(int argc, char **argv, Args &a) {
    // Options and command words may be mixed in any order, and a repeated --data-root or --timeout
    // overwrites the earlier value. Parsing stops at the first error, so later arguments are never
    // seen. "--help --bogus" therefore still prints the help, but "--bogus --help" is a usage
    // error.
    for (int i = 1; i < argc; ++i) {
        std::string s = argv[i];
        if (s == "--json") {
            a.json = true;
        } else if (s == "--yes" || s == "-y") {
            a.options.yes = true;
        } else if (s == "--verbose" || s == "-v") {
            a.verbose = true;
        } else if (s == "--card-open-only") {
            a.options.card_open_only = true;
        } else if (s == "--help" || s == "-h") {
            a.help = true;
        } else if (s == "--data-root" || s == "--timeout") {
            if (i + 1 >= argc) return s + " needs a value";
            std::string v = argv[++i];
            if (s == "--data-root") {
                if (v.empty()) return "--data-root needs a directory";
                a.data_root = v;
            } else {
                char *end = nullptr;
                errno = 0;
                long t = std::strtol(v.c_str(), &end, 10);
                // Rejects overflow (errno set), no digits at all ("abc"), trailing text ("30s")
                // and anything outside 1..600. strtol skips leading white space, so " 30" is
                // accepted as 30.
                if (errno != 0 || end == v.c_str() || *end != '\0' || t < 1 || t > kMaxTimeout) {
                    return "--timeout takes whole seconds from 1 to 600, not \"" + v + "\"";
                }
                a.options.timeout_s = static_cast<int>(t);
            }
        } else if (s.size() > 1 && s[0] == '-') {
            return "unknown option " + s;
        } else {
            a.words.push_back(s);
        }
    }
    return "";
}

// Whether config.ini can be read; the cause on one line when not.
std::string config_readable(const std::string &path) {
    // stat comes first so that a missing path can be told apart from one that exists but is
    // unusable. ENOTDIR covers a data root, or its config entry, that is a plain file.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return "config.ini not found at " + path;
        return "config.ini at " + path + " cannot be read: " + std::strerror(errno);
    }
    if (!S_ISREG(st.st_mode)) return "config.ini at " + path + " is not a file";
    // stat says nothing about permission; access checks read permission against the real user id,
    // so a root-only file is caught here rather than inside init_config.
    if (access(path.c_str(), R_OK) != 0) {
        return "config.ini at " + path + " cannot be read: " + std::strerror(errno);
    }
    return "";
}

// Reads config.ini through the library's reader. The cause on one line when the file
// is missing or names no usable device.
std::string load_config(const std::string &root) {
    // The root is used as given. A trailing slash ("/x/") yields "/x//config/config.ini", which
    // the system still resolves.
    const std::string path = root + "/config/config.ini";
    const std::string unreadable = config_readable(path);
    if (!unreadable.empty()) return unreadable;
    init_config();  // ends the process when the file cannot be opened: checked above
    // Each enabled device must name an absolute path, and no two enabled devices may name the same
    // one. The first problem in config.ini order is returned and the rest are not reported.
    const auto &all = devices();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Device &d = all[i];
        if (!device_enabled(d)) continue;
        const std::string p = device_path(d);
        const std::string where =
            "config.ini line " + std::to_string(d.slot + 1) + " (" + d.name + ")";
        if (p.empty()) return where + " names no device";
        if (p[0] != '/') {
            return where + " names \"" + printable(p) +
                   "\", not a device path such as /dev/ttyS1 (or \"disable\")";
        }
        // Only earlier devices are compared, so a duplicate is reported once, at its second
        // occurrence, with both line numbers. Disabled entries never count as duplicates.
        for (std::size_t k = 0; k < i; ++k) {
            if (device_enabled(all[k]) && device_path(all[k]) == p) {
                return "config.ini lines " + std::to_string(all[k].slot + 1) + " (" + all[k].name +
                       ") and " + std::to_string(d.slot + 1) + " (" + d.name + ") both name " +
                       printable(p);
            }
        }
    }
    return "";
}

void say_error(const std::string &cause) {
    note("velto-check: " + cause);
}

// The kiosk's id: the value of config.ini's first record, the station id the deployment
// writes there (the library itself does not use it); "" before config.ini is read.
std::string kiosk_id() {
    // At most kConfigSlotSize bytes are read, stopping at the first NUL, so a record that fills
    // its slot without a terminator still gives a bounded string.
    return printable(std::string(config, strnlen(config, velto::kConfigSlotSize)));
}

// The board's host name, "" when it has none.
std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    // The buffer starts zeroed and gethostname is told it is one byte smaller, so the name stays
    // NUL-terminated even when the system truncates it.
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return printable(name);
}

// Now in UTC as ISO 8601: "2026-12-06T09:25:09Z".
std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    char text[32] = "";
    // If the conversion fails the time is "" rather than an uninitialised date. A date always fits
    // in the 32 bytes.
    if (gmtime_r(&now, &tm) == nullptr) return "";
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

void write_out(const std::string &text) {
    const char *p = text.data();
    std::size_t left = text.size();
    // Loops because write may accept fewer bytes than asked. On an error or a zero-byte write it
    // gives up silently, so the report can be cut short without changing the exit status.
    while (left > 0) {
        ssize_t n = ::write(result_fd(), p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// The device a command acts on, checked against config.ini; the cause when unusable.
const Device *acting_device(const std::string &key, std::string &cause) {
    // Two causes, in this order: a key find_device does not know, then a device that config.ini
    // marks "disable".
    const Device *d = find_device(key);
    if (d == nullptr) {
        cause = "no such device " + key;
        return nullptr;
    }
    if (!device_enabled(*d)) {
        cause = "config.ini line " + std::to_string(d->slot + 1) + " (" + d->name +
                ") says \"disable\": nothing to check";
        return nullptr;
    }
    return d;
}

// The cash channel: the library's status exchange with the cash machine.
Result channel_check() {
    Result r;
    r.device = "channel";
    r.name = "cash channel";
    // The elapsed time covers only the library call and is reported in whole milliseconds.
    const auto start = std::chrono::steady_clock::now();
    char detail[512] = "";
    const int got = ruva_check_apm_channel(detail, sizeof detail);
    r.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
               .count();
    // Any return code not listed here reads "not checked", and the outcome below turns it into a
    // failure.
    const char *word = got == VELTO_CHANNEL_OK                  ? "ok"
                       : got == VELTO_CHANNEL_NO_KEY            ? "no key"
                       : got == VELTO_CHANNEL_KEY_MISMATCH      ? "key mismatch"
                       : got == VELTO_CHANNEL_NO_ANSWER         ? "no answer"
                       : got == VELTO_CHANNEL_NOT_AUTHENTICATED ? "not authenticated"
                                                                : "not checked";
    // Without a key on either board the cash commands work, unauthenticated: a warning,
    // not a failure.
    r.outcome = got == VELTO_CHANNEL_OK                  ? Outcome::Ok
                : got == VELTO_CHANNEL_NOT_AUTHENTICATED ? Outcome::Warn
                                                         : Outcome::Fail;
    // On OK the library's detail is shown alone. Otherwise the word leads, e.g. "no answer: "
    // followed by whatever the library wrote into detail.
    r.detail = got == VELTO_CHANNEL_OK ? std::string(detail) : std::string(word) + ": " + detail;
    r.text("channel", word);
    return r;
}

// The order is: arguments, then the command, then config.ini and settings, then the target device.
// Only once all of these pass is the console set aside and are signals caught, before the checks,
// cleanup, exit status and report. A usage error therefore never touches a device.
int run(int argc, char **argv) {
    Args a;
    std::string bad = parse(argc, argv, a);
    if (a.help) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (!bad.empty()) {
        say_error(bad + " (see velto-check --help)");
        return kExitUsage;
    }

    // The command, checked before anything is opened.
    const auto &w = a.words;
    // command both selects the action below and is reported as RunInfo's command; the default
    // "check" means every configured device.
    std::string command = "check";
    const Device *target = nullptr;
    int count = 0;
    std::string cause;
    if (w.empty()) {
        // every enabled device
    } else if (w[0] == "hopper") {
        // The two hopper forms are "hopper V reset" (3 words) and "hopper V dispense N" (4 words);
        // any other shape is a usage error.
        const bool reset = w.size() == 3 && w[2] == "reset";
        if (!reset && (w.size() != 4 || w[2] != "dispense")) {
            say_error("usage: velto-check hopper 50|10|5|1 dispense N, or hopper 50|10|5|1 reset");
            return kExitUsage;
        }
        char *end = nullptr;
        long value = std::strtol(w[1].c_str(), &end, 10);
        // The value must be a whole number that hopper_for accepts: "10" gives a hopper, while
        // "10x", "" or "20" gives nullptr and the message listing the hoppers.
        const Device *h =
            (*end == '\0' && end != w[1].c_str()) ? hopper_for(static_cast<int>(value)) : nullptr;
        if (h == nullptr) {
            say_error("no NT$" + printable(w[1]) + " hopper: the hoppers are 50, 10, 5 and 1");
            return kExitUsage;
        }
        target = h;
        if (reset) {
            command = "hopper reset";
        } else {
            long n = std::strtol(w[3].c_str(), &end, 10);
            // "dispense 3" gives count 3. "0", "11" and "3x" are refused here, before config.ini
            // is read or any line is opened.
            if (*end != '\0' || end == w[3].c_str() || n < 1 || n > 10) {
                say_error("the coin count must be 1 to 10, not \"" + printable(w[3]) + "\"");
                return kExitUsage;
            }
            command = "hopper dispense";
            count = static_cast<int>(n);
        }
    } else if (w.size() == 2 && w[0] == "bill" && w[1] == "accept") {
        command = "bill accept";
        target = find_device("bill");
    } else if (w.size() == 2 && w[0] == "coin" && w[1] == "accept") {
        command = "coin accept";
        target = find_device("coin");
    } else if (w.size() == 2 && w[0] == "printer" && w[1] == "test-page") {
        command = "printer test-page";
        target = find_device("printer");
    } else if (w.size() == 2 && w[0] == "qr" && w[1] == "read") {
        command = "qr read";
        target = find_device("qr");
    } else if (w.size() == 1 && w[0] == "channel") {
        command = "channel";
    } else if (w.size() == 1 && w[0] == "card") {
        command = "card";
        target = find_device("card");
    } else {
        std::string all;
        for (const std::string &s : w) all += (all.empty() ? "" : " ") + s;
        say_error("unknown command \"" + printable(all) + "\" (see velto-check --help)");
        return kExitUsage;
    }

    // The data root and its configuration.
    if (!a.data_root.empty()) setenv("VELTO_DATA_ROOT", a.data_root.c_str(), 1);
    const char *env = std::getenv("VELTO_DATA_ROOT");
    const std::string root = env != nullptr && env[0] != '\0' ? env : "/lpr_data";
    // Taken before any device is touched, so the report's time is when the run started, not when
    // it ended.
    const auto started = utc_now();
    // The channel check needs the settings only, not the devices (config.ini, when there
    // is one, still names the kiosk).
    std::string config_error;
    // For channel, config.ini is optional. It is only read when it is readable, so init_config
    // cannot end the process, and kiosk_id stays "" when it is absent.
    if (command != "channel") {
        config_error = load_config(root);
    } else if (config_readable(root + "/config/config.ini").empty()) {
        init_config();
    }
    if (!config_error.empty()) {
        say_error(config_error);
        return kExitUsage;
    }
    // The deployment settings, as the kiosk would read them: a bad one is said here, with
    // its file and line, rather than as a failure of whatever check first needs it.
    char settings_error[1200] = "";
    if (ruva_check_settings(settings_error, sizeof settings_error, nullptr) != VELTO_OK) {
        say_error(std::string("settings: ") + settings_error);
        return kExitUsage;
    }
    // Rechecked here because a device's enabled state is only known once config.ini has been
    // loaded above. The command itself was already validated before that.
    if (target != nullptr && acting_device(target->key, cause) == nullptr) {
        say_error(cause);
        return kExitUsage;
    }

    // Started only after every usage check has passed, so those errors are printed with the
    // library's trace still in its normal place.
    if (!console_start(a.verbose)) {
        say_error("cannot set aside the library's trace (no writable /tmp?)");
        return kExitUsage;
    }
    // From here on Ctrl-C is caught, and interrupted() reports it to the loop below.
    signals_start();

    std::vector<Result> results;
    if (command == "channel") {
        results.push_back(channel_check());
    } else if (target == nullptr) {
        for (const Device &d : devices()) {
            // After Ctrl-C each remaining device still gets a row, reading "not checked:
            // interrupted", so the report lists every device. The run then exits 1 (see below).
            if (interrupted()) {
                Result r;
                r.device = d.key;
                r.name = d.name;
                r.line = device_path(d);
                r.detail = "not checked: interrupted";
                results.push_back(r);
                continue;
            }
            results.push_back(check_device(d, a.options));
        }
    } else if (command == "hopper dispense") {
        results.push_back(hopper_dispense_check(*target, count, a.options));
    } else if (command == "hopper reset") {
        results.push_back(hopper_reset_check(*target, a.options));
    } else if (command == "bill accept") {
        results.push_back(bill_accept_check(*target, a.options));
    } else if (command == "coin accept") {
        results.push_back(coin_accept_check(*target, a.options));
    } else if (command == "printer test-page") {
        results.push_back(printer_test_page(*target, a.options));
    } else if (command == "qr read") {
        results.push_back(qr_read_check(*target, a.options));
    } else {
        results.push_back(card_payment_check(*target, a.options));
    }
    // Runs after every command, including channel and interrupted runs, before the trace is
    // collected and the console restored.
    leave_acceptors_safe();
    take_log();
    console_end();

    // Fail or Busy sets 1, and 1 is never lowered. Warn sets 3 only while the status is still 0.
    // So Warn then Fail gives 1, and Fail then Warn also gives 1.
    int status = kExitOk;
    bool any_checked = false;
    for (const Result &r : results) {
        if (r.outcome == Outcome::Fail || r.outcome == Outcome::Busy) status = kExitFailed;
        if (r.outcome == Outcome::Warn && status == kExitOk) status = kExitWarned;
        if (r.outcome != Outcome::Skipped) any_checked = true;
    }
    // An interrupted run that found nothing wrong still exits 1, because not every device was
    // checked.
    if (interrupted() && status == kExitOk) status = kExitFailed;
    // An action the technician did not confirm did nothing: say so as a usage matter.
    if (target != nullptr && !any_checked && status == kExitOk) status = kExitUsage;
    RunInfo info;
    info.command = command;
    info.time = started;
    info.host = host_name();
    info.kiosk_id = kiosk_id();
    info.library_version = ruva_version();
    info.tool_version = VELTO_BUILD_VERSION_TEXT;  // the build the tool came from
    info.data_root = root;
    info.exit_status = status;
    // The report goes to result_fd rather than straight to stdout. Only the JSON form carries
    // RunInfo; the table shows the rows alone.
    write_out(a.json ? json(results, info) : table(results));
    // With status 2 the first row's detail is repeated as the error line on the console, or
    // "nothing checked" when there are no rows.
    if (status == kExitUsage) say_error(results.empty() ? "nothing checked" : results[0].detail);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    // --version is honoured only as the sole argument; anywhere else parse reports it as an
    // unknown option. It prints the library's version string, not VELTO_BUILD_VERSION_TEXT.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("velto-check %s\n", ruva_version());
        return 0;
    }
    return run(argc, argv);
}
