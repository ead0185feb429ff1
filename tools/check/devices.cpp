// The checks, device by device. Every exchange goes through the library's own driver
// functions; what a device answered is read back from the library's log lines and
// trace, so the tool sees exactly what the kiosk would see.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "check.h"

namespace velto_check {

namespace {

// Bill acceptor messages the accept check must read itself: the drivers' polls answer
// a note in escrow at once, while the technician decides whether it is stacked.
constexpr unsigned char kEscrow = kVeltoBillEscrow;  // 81 <note code>: a note waits in escrow
using Note = VeltoBillNote;
constexpr const Note (&kNotes)[4] = kVeltoBillNotes;  // the library's own table

constexpr int kPollMs = 100;          // pause between polls while waiting for a note or a coin
constexpr int kResetSettleMs = 6000;  // as long as the kiosk waits after a hopper's reset
constexpr int kDisableTries = 3;
constexpr int kCardAmount = 1;   // NT$ charged (and voided) by the card check
constexpr int kQrCodeSize = 77;  // the printer's QR store command announces 77 bytes

const char *line_settings(int mode) {
    switch (mode) {
        case velto::kLine8E1:
            return "9600 8E1";
        case velto::kLine7E1:
            return "9600 7E1";
        case velto::kLine8N1:
        default:
            return "9600 8N1";
    }
}

// Port, slot and line mode of each device as the library's table has them.
Device tool_device(Kind kind, const char *key, const char *name, velto::Device id, int coin_value) {
    return {kind,
            key,
            name,
            id,
            coin_value,
            &velto::device_port(id),
            velto::device_info(id).slot,
            line_settings(velto::device_line_mode(id))};
}

const std::vector<Device> kDevices = {
    tool_device(Kind::Hopper, "hopper50", "hopper NT$50", velto::Device::Hopper50, 50),
    tool_device(Kind::Hopper, "hopper10", "hopper NT$10", velto::Device::Hopper10, 10),
    tool_device(Kind::Hopper, "hopper5", "hopper NT$5", velto::Device::Hopper5, 5),
    tool_device(Kind::Hopper, "hopper1", "hopper NT$1", velto::Device::Hopper1, 1),
    tool_device(Kind::Bill, "bill", "bill acceptor", velto::Device::Bill, 0),
    tool_device(Kind::Coin, "coin", "coin acceptor", velto::Device::Coin, 0),
    tool_device(Kind::Card, "card", "card terminal", velto::Device::Epay, 0),
    tool_device(Kind::Printer, "printer", "printer", velto::Device::Printer, 0),
    tool_device(Kind::Qr, "qr", "QR scanner", velto::Device::Qrcode, 0),
};

// Acceptors a check has enabled and not yet disabled, for the clean-up.
bool g_bill_enabled = false;
bool g_coin_enabled = false;

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

void pause_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Result row(const Device &d) {
    Result r;
    r.device = d.key;
    r.name = d.name;
    r.line = device_path(d);
    return r;
}

Result fail(Result r, const std::string &why) {
    r.outcome = Outcome::Fail;
    r.detail = why;
    return r;
}

// Every check's frame: the device's row, timed from the start; its line opened with the
// driver's own open function, whose trace and log lines are set aside (a line that does
// not open ends the check there, with the reason); then `body(r)` fills in the row.
template <typename Body>
Result checked(const Device &d, Body body) {
    const auto t0 = Clock::now();
    Result r;
    if (open_device(d, r)) r = body(r);
    r.ms = ms_since(t0);
    return r;
}

// Asks the technician before a check acts. False when not confirmed or interrupted; the
// row then says `nothing_done` and stays SKIPPED.
bool confirmed(Result &r, const std::string &question, const Options &o, const char *nothing_done) {
    if (confirm(question, o.yes) && !interrupted()) return true;
    r.detail = nothing_done;
    return false;
}

// Reasons shared by several devices.
const char *const kSilent = "no power, loose or swapped cable, or wrong line in config.ini";
const char *const kStranger =
    "not this device's answer: another device on this line (swapped cables?) or wrong line "
    "settings";

// The text of the first trace line that starts with `head` (after blanks), without it.
std::string trace_line(const std::string &trace, const std::string &head) {
    std::size_t at = trace.find(head);
    if (at == std::string::npos) return "";
    std::size_t end = trace.find('\n', at);
    return trace.substr(at + head.size(),
                        end == std::string::npos ? std::string::npos : end - at - head.size());
}

// A number logged by the library as "<head><n>", or `missing`.
long long logged_number(const std::vector<std::string> &log, const std::string &head,
                        long long missing) {
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (it->compare(0, head.size(), head) == 0) return std::atoll(it->c_str() + head.size());
    }
    return missing;
}

std::string plural(long long n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Opens the device with the driver's own open function. errno tells why it failed.
int driver_open(const Device &d) {
    switch (d.kind) {
        case Kind::Hopper: {
            char path[velto::kConfigSlotSize];  // hopper_init takes the path as it is
            std::snprintf(path, sizeof path, "%.*s", velto::kConfigSlotSize - 1,
                          velto::device_path(d.id));
            return hopper_init(d.port, path);
        }
        case Kind::Bill:
            return bill_init(d.port);
        case Kind::Coin:
            return coin_init(d.port);
        case Kind::Card:
            return epay_init(d.port);
        case Kind::Printer:
            return printer_init(d.port);
        case Kind::Qr:
            return qrcode_init(d.port);
    }
    return 0;
}

// Disables coin intake, trying again when the acceptor did not acknowledge.
bool disable_coins(MyPort *port) {
    for (int i = 0; i < kDisableTries; ++i) {
        if (coin_disable(port) == 1) return true;
    }
    return false;
}

// What a hopper says about itself: its status, error code and the coins its last payout
// still owes, each read through the driver.
struct HopperReading {
    std::string status;  // the status answer's bytes ("02"), empty when it said nothing
    int ready = 0;
    std::string mode;  // the command-mode answer when the hopper refused command mode
    int code = -1;     // error code, -1 when command mode was refused
    int owed = -1;     // remaining coins, -1 when unreadable
};

HopperReading read_hopper(const Device &d) {
    HopperReading h;
    h.ready = hopper_status(d.port);
    h.status = rx_of(take_log(), "hopper_status(0x80)");
    if (h.status.empty()) return h;
    h.code = hopper_error_code(d.port);
    auto log = take_log();
    if (h.code < 0) {
        h.mode = rx_of(log, "hopper_enter_mode(0x70)");
        return h;
    }
    h.owed = hopper_remaining_coin(d.port);
    take_log();
    return h;
}

// The hopper's error code for the technician. The hopper's protocol fixes one value, 0
// for no fault; any other is the hopper maker's own code for the cause (a jam, an empty
// hopper, a sensor), listed in its manual, which the kiosk does not know.
std::string error_code_text(int code) {
    char hex_code[8];
    std::snprintf(hex_code, sizeof hex_code, "0x%02x", static_cast<unsigned>(code));
    if (code == 0) return std::string("error code ") + hex_code + " (no fault)";
    return std::string("error code ") + hex_code + " (fault " + std::to_string(code) +
           " in the hopper maker's codes)";
}

// "ready (status 02); error code 0x00 (no fault); 0 coins owed from the last payout"
std::string hopper_seen(const HopperReading &h) {
    return std::string(h.ready == 1 ? "ready" : "NOT ready") + " (status " + h.status + "); " +
           error_code_text(h.code) + "; " +
           (h.owed < 0 ? std::string("remaining coins unreadable")
                       : plural(h.owed, "coin", "coins") + " owed from the last payout");
}

// What a fault means from the rest of the hopper's answers, and what to do about it.
std::string hopper_advice(const Device &d, const HopperReading &h) {
    const std::string reset = "`velto-check hopper " + std::to_string(d.coin_value) + " reset`";
    if (h.code != 0 && h.owed > 0) {
        return "a payout stopped with " + plural(h.owed, "coin", "coins") +
               " unpaid (a jam or an empty hopper): clear the exit, refill, settle the coins "
               "with the customer, then " +
               reset;
    }
    if (h.code != 0) {
        return "a fault outside a payout (nothing owed): check the coins, the exit and the "
               "sensor, then " +
               reset;
    }
    return "not ready without a fault code: the kiosk resets such a hopper before a payout; " +
           reset + " does the same";
}

// The hopper's readings as figures for remote monitoring.
void hopper_figures(Result &r, const HopperReading &h, const std::string &prefix = "") {
    r.text(prefix + "status_answer", h.status);
    r.number(prefix + "ready", h.ready);
    if (h.code >= 0) r.number(prefix + "error_code", h.code);
    if (h.owed >= 0) r.number(prefix + "remaining", h.owed);
}

// A hopper that answers status but refuses command mode: why, or "" when it did not.
std::string refused_mode(const HopperReading &h) {
    if (h.code >= 0) return "";
    if (h.mode.empty()) {
        return "answers the status request (" + h.status +
               ") but not the command-mode request: the hopper is in an error state";
    }
    return "answers " + h.status + " to status and " + h.mode + " to command mode: " + kStranger;
}

Result check_hopper(const Device &d, Result r) {
    const HopperReading h = read_hopper(d);
    if (h.status.empty()) {
        return fail(r, std::string("no answer to the status request within 2 s: ") + kSilent);
    }
    hopper_figures(r, h);
    const std::string refused = refused_mode(h);
    if (!refused.empty()) {
        return fail(r, h.mode.empty() ? refused + "; check it and power it off and on" : refused);
    }
    const std::string seen = hopper_seen(h);
    if (h.ready != 1 || h.code != 0) return fail(r, seen + ": " + hopper_advice(d, h));
    if (h.owed < 0) return fail(r, seen);
    r.outcome = Outcome::Ok;
    r.detail = seen;
    return r;
}

Result check_bill(const Device &d, Result r) {
    // Left disabled: the status then says whether the acceptor took the command.
    bill_disable(d.port);
    bill_status(d.port);
    std::string status = rx_of(take_log(), "bill_status");
    if (status.empty()) {
        return fail(r, std::string("no answer to the status request: ") + kSilent);
    }
    r.text("status_answer", status);
    switch (first_byte(status)) {
        case 0x5E:
            r.outcome = Outcome::Ok;
            r.detail = "intake disabled, idle (status " + status + ")";
            return r;
        case 0x3E:
            return fail(r, "still reports intake enabled (status " + status +
                               ") after the disable command");
        default:
            return fail(r, "answers " + status + " to the status request: " + kStranger);
    }
}

Result check_coin(const Device &d, Result r) {
    // Bytes that do not match an answer are kept by the driver for the next poll: they
    // show whether the acceptor said anything at all.
    rx_coin_buffer_len = 0;
    int disabled = coin_disable(d.port);
    int status = coin_status(d.port);
    int len = rx_coin_buffer_len;
    std::string other = hex(rx_coin_buffer, len < 0 ? 0 : len);
    int coins = coin_polling(d.port);  // a coin report that came along is counted, not lost
    take_log();
    if (disabled == 1 && status == 1) {
        r.outcome = Outcome::Ok;
        r.detail = "intake disabled (acknowledged), status answered";
    } else if (len > 0 && coins == 0) {
        r = fail(r, "answers " + other + " instead of " +
                        (disabled == 1 ? "the status echo: " : "an acknowledgement: ") + kStranger);
    } else if (disabled != 1 && status != 1) {
        r = fail(r, std::string("no answer to the disable and status requests: ") + kSilent);
    } else {
        r = fail(r, disabled == 1 ? "acknowledged the disable command but not the status request"
                                  : "did not acknowledge the disable command: it may still "
                                    "take coins");
    }
    if (coins > 0) {
        r.detail += "; a coin of NT$" + std::to_string(coins) +
                    " was reported during the check (it is in the cash box)";
        r.number("coin_value", coins);
    }
    return r;
}

Result check_card(const Options &o, Result r) {
    if (o.card_open_only) {
        cleanEDCQ();
        std::string trace = take_trace();
        r.outcome = Outcome::Ok;
        r.detail = "line opened and drained";
        if (trace.find("got data len=") != std::string::npos) r.detail += " (old data was waiting)";
        r.detail += "; whether the terminal answers is checked only by `velto-check card`";
        return r;
    }
    int rc = ruva_paid_terminated();
    std::string trace = take_trace();
    if (rc == 0) {
        r.outcome = Outcome::Ok;
        r.detail = "acknowledged the terminate request (type 70, amount 0) with 06 06";
        return r;
    }
    if (trace.find("got NAK") != std::string::npos) {
        return fail(r,
                    "refused the terminate request three times (15 15): wrong line "
                    "settings, or the terminal is busy or in an error state");
    }
    std::string got = trace_line(trace, " -> got ");
    if (!got.empty()) {
        return fail(r,
                    "answers " + got + " instead of 06 06 to the terminate request: " + kStranger);
    }
    return fail(r, std::string("no acknowledgement in 3 tries of 1.6 s: ") + kSilent);
}

Result check_qr(const Device &d, Result r) {
    int on = qrcode_lighton(d.port);
    std::string on_answer = trace_line(take_trace(), "Recv(Lighton): ");
    if (on != 1) return fail(r, std::string("no answer to the light-on command: ") + kSilent);
    int off = qrcode_lightoff(d.port);
    std::string off_answer = trace_line(take_trace(), "Recv(Lightoff): ");
    if (off != 1) return fail(r, "answered light on but not light off");
    while (!on_answer.empty() && on_answer.back() == ' ') on_answer.pop_back();
    while (!off_answer.empty() && off_answer.back() == ' ') off_answer.pop_back();
    r.outcome = Outcome::Ok;
    r.detail = "answered light on (" + on_answer + ") and light off (" + off_answer + ")";
    return r;
}

}  // namespace

const std::vector<Device> &devices() {
    return kDevices;
}

const Device *find_device(const std::string &key) {
    for (const Device &d : kDevices) {
        if (key == d.key) return &d;
    }
    return nullptr;
}

const Device *hopper_for(int value) {
    for (const Device &d : kDevices) {
        if (d.kind == Kind::Hopper && d.coin_value == value) return &d;
    }
    return nullptr;
}

int hopper_id(const Device &d) {
    return static_cast<int>(d.id);  // NT$50, 10, 5, 1 are hoppers 0 to 3, as in the table
}

std::string device_path(const Device &d) {
    const char *v = velto::device_path(d.id);
    return std::string(v, strnlen(v, velto::kConfigSlotSize));
}

bool device_enabled(const Device &d) {
    return velto::device_enabled(d.id);
}

const char *outcome_word(Outcome o) {
    switch (o) {
        case Outcome::Ok:
            return "OK";
        case Outcome::Warn:
            return "WARN";
        case Outcome::Fail:
            return "FAIL";
        case Outcome::Busy:
            return "BUSY";
        case Outcome::Skipped:
            return "SKIPPED";
    }
    return "?";
}

// A look at the line before the driver opens it, without sending anything: whether
// another process holds it (the kiosk service takes its lines exclusively and locks
// them). The descriptor stays open across the driver's open, so that closing it is
// never the line's last close (which would drop the modem lines of a real port).
struct LineProbe {
    int fd = -1;
    bool busy = false;
    explicit LineProbe(const std::string &path) {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            busy = errno == EBUSY;  // exclusive mode refuses a second open (not for root)
            return;
        }
        if (!isatty(fd)) return;
        int exclusive = 0;
        // Root is let in despite exclusive mode; the mode is still there to read.
        if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) busy = true;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) busy = true;
        } else {
            flock(fd, LOCK_UN);
        }
    }
    ~LineProbe() {
        if (fd >= 0) ::close(fd);
    }
    LineProbe(const LineProbe &) = delete;
    LineProbe &operator=(const LineProbe &) = delete;
};

bool open_device(const Device &d, Result &r) {
    r = row(d);
    const std::string path = r.line;
    LineProbe probe(path);
    int ok = 0;
    if (!probe.busy) {
        ok = driver_open(d);
        take_trace();
        take_log();
    }
    if (ok == 1) return true;
    // The driver's open reports its reason on standard error only; find it again.
    struct stat st {};
    int stat_err = stat(path.c_str(), &st) == 0 ? 0 : errno;
    if (probe.busy) {
        r.outcome = Outcome::Busy;
        r.detail =
            "the line is held by another program, normally the kiosk service: stop the "
            "service first, then check again";
    } else if (stat_err == ENOENT || stat_err == ENOTDIR) {
        r.outcome = Outcome::Fail;
        r.detail = "no device at " + path +
                   ": USB serial adapter unplugged or renamed, or wrong line in config.ini";
    } else if (stat_err != 0 || access(path.c_str(), R_OK | W_OK) != 0) {
        r.outcome = Outcome::Fail;
        r.detail = "no permission to open " + path + ": run as root or as the kiosk's user";
    } else {
        r.outcome = Outcome::Fail;
        r.detail = "cannot open " + path + " as a serial line" +
                   (S_ISCHR(st.st_mode) ? "" : " (not a device node)") +
                   ": check the line in config.ini";
    }
    return false;
}

Result check_device(const Device &d, const Options &o) {
    if (!device_enabled(d)) {
        Result r = row(d);
        r.detail = "disabled in config.ini";
        return r;
    }
    return checked(d, [&](Result &r) {
        switch (d.kind) {
            case Kind::Hopper:
                return check_hopper(d, r);
            case Kind::Bill:
                return check_bill(d, r);
            case Kind::Coin:
                return check_coin(d, r);
            case Kind::Card:
                return check_card(o, r);
            case Kind::Printer:
                r.outcome = Outcome::Ok;
                r.detail = std::string("line opened (") + d.line_settings +
                           "); the printer answers nothing, so only `velto-check printer "
                           "test-page` shows that it prints";
                return r;
            case Kind::Qr:
                return check_qr(d, r);
        }
        return r;
    });
}

namespace {

Result dispense(const Device &d, int count, const Options &o, Result r) {
    // A hopper that is not ready is not asked to pay: change dispensing would reset it.
    int ready = hopper_status(d.port);
    std::string status = rx_of(take_log(), "hopper_status(0x80)");
    if (ready != 1) {
        return fail(r, status.empty() ? std::string("no answer to the status request: ") + kSilent
                                      : "not ready (status " + status +
                                            "): nothing paid out; `velto-check hopper " +
                                            std::to_string(d.coin_value) + " reset` first");
    }
    const std::string what =
        plural(count, "coin", "coins") + " of NT$" + std::to_string(d.coin_value);
    if (!confirmed(r, "Pay out " + what + " from the hopper on " + r.line + "?", o,
                   "not confirmed: nothing paid out"))
        return r;
    int paid = 0;
    int rc = exec_hopper_return(hopper_id(d), count, &paid);
    auto log = take_log();
    r.number("requested", count);
    r.number("result_code", rc);
    std::string answers = "hopper answered: prepare " + rx_of(log, "hopper_dispense(0x81,0x4X)") +
                          ", start " + rx_of(log, "hopper_accept(1st)");
    std::string finish = rx_of(log, "hopper_accept(2nd)");
    if (!finish.empty()) answers += ", finish " + finish;
    long long code = logged_number(log, "exec_hopper_return: hopper_error_code=", -1);
    long long owed = logged_number(log, "exec_hopper_return: hopper_remaining_coin=", -1);
    if (code >= 0) answers += "; error code " + std::to_string(code);
    if (owed >= 0) answers += "; " + std::to_string(owed) + " owed";
    switch (rc) {
        case 0:
            r.number("paid", paid);
            r.outcome = Outcome::Ok;
            r.detail = "paid " + std::to_string(paid) + " of " + what + " (NT$" +
                       std::to_string(paid * d.coin_value) + "); " + answers;
            break;
        case -3:
            r.number("paid", paid);
            r = fail(r, "stopped early: paid " + std::to_string(paid) + " of " + what + "; " +
                            answers + ": clear the hopper (jam or empty)");
            break;
        case -2: {
            auto has = [&log](const char *head) {
                return std::any_of(log.begin(), log.end(),
                                   [head](const std::string &m) { return m.rfind(head, 0) == 0; });
            };
            if (has("exec_hopper_return: start not confirmed:")) {
                r = fail(r,
                         "the hopper did not confirm the start: nothing counted as paid, but "
                         "coins came out if only its answer was lost, count the tray; " +
                             answers);
            } else if (has("exec_hopper_return: prepare not acknowledged")) {
                r = fail(r, "the hopper did not take the payout order: nothing paid; " + answers);
            } else {
                r = fail(r,
                         "payout failed and the hopper's count could not be read: how many "
                         "coins came out is unknown, count the tray; " +
                             answers);
            }
            break;
        }
        default:
            r = fail(r, "the library refused the payout (count outside 1 to 10)");
            break;
    }
    return r;
}

// The hopper's reset command (command mode, then 73), as the kiosk sends it to a hopper
// that is not ready. It ends a payout order the hopper holds and clears its error code
// and the count of coins its last payout still owes; it cannot clear a fault whose cause
// is still in the hopper (a stuck coin comes back as the same fault), and it pays nothing.
// The hopper is read before and after, so the row shows what the reset cleared.
Result reset_hopper(const Device &d, const Options &o, Result r) {
    const HopperReading before = read_hopper(d);
    if (before.status.empty()) {
        return fail(r,
                    std::string("no answer to the status request: ") + kSilent + "; nothing sent");
    }
    hopper_figures(r, before, "before_");
    const std::string refused = refused_mode(before);
    if (!refused.empty()) {
        // The reset command is taken in command mode only: such a hopper cannot be reset.
        return fail(
            r, "reset refused: " + refused +
                   (before.mode.empty() ? ", and the reset command is taken only in command mode: "
                                          "nothing sent; only power clears it: power it off and on"
                                        : "; nothing sent"));
    }
    std::string question = "Reset the hopper on " + r.line + " (" + hopper_seen(before) + ")?";
    if (before.owed > 0) {
        question += " It forgets the " + plural(before.owed, "coin", "coins") +
                    " its last payout still owes: settle them with the customer first.";
    }
    if (!confirmed(r, question, o, "not confirmed: nothing sent")) return r;
    const int sent = hopper_reset(d.port);
    take_log();
    r.number("reset", sent);
    if (sent != 1) {
        return fail(r,
                    "the hopper did not take the reset (it left command mode): power it off "
                    "and on");
    }
    // The hopper comes back from its reset as it does for the kiosk: ask it after the
    // kiosk's own pause.
    for (int waited = 0; waited < kResetSettleMs && !interrupted(); waited += kPollMs) {
        pause_ms(kPollMs);
    }
    const HopperReading after = read_hopper(d);
    hopper_figures(r, after);
    std::string what = "reset sent; before: " + hopper_seen(before) + "; after: " +
                       (after.status.empty() ? std::string("no answer to the status request")
                                             : hopper_seen(after));
    if (before.owed > 0 && after.owed >= 0 && after.owed < before.owed) {
        what += "; the " + plural(before.owed, "coin", "coins") +
                " owed before were not paid: settle them with the customer";
    }
    if (!after.status.empty() && after.code >= 0 && after.ready == 1 && after.code == 0 &&
        after.owed >= 0) {
        r.outcome = Outcome::Ok;
        r.detail = what;
        return r;
    }
    if (after.status.empty() || after.code < 0) {
        return fail(r, what +
                           ": the hopper did not come back from its reset: power it off "
                           "and on");
    }
    return fail(r, what +
                       ": the reset did not clear it: its cause is still in the hopper (a "
                       "coin stuck in the exit, an empty hopper, a dirty sensor): clear it "
                       "by hand, then reset again or power it off and on");
}

Result accept_note(const Device &d, const Options &o, Result r) {
    if (!confirmed(r,
                   "Enable the bill acceptor on " + r.line + " for one note (up to " +
                       std::to_string(o.timeout_s) +
                       " s)? The note is stacked only if you say so, otherwise returned.",
                   o, "not confirmed: intake left disabled"))
        return r;
    note("Insert one note (up to " + std::to_string(o.timeout_s) + " s).");
    g_bill_enabled = true;
    bill_enable(d.port);
    take_log();
    unsigned char rx[255];
    unsigned char held = 0;  // a lone first byte waiting for its partner
    bool holding = false;
    int code = -1;
    std::string other;
    auto end = Clock::now() + std::chrono::seconds(o.timeout_s);
    while (code < 0 && !interrupted() && Clock::now() < end) {
        int n = d.port->recv(rx);
        for (int i = 0; i < n && code < 0; ++i) {
            if (holding && held == kEscrow) {
                code = rx[i];
            } else if (rx[i] != kEscrow && other.size() < 48) {
                other += (other.empty() ? "" : " ") + hex(rx + i, 1);
            }
            held = rx[i];
            holding = true;
        }
        if (code < 0) pause_ms(kPollMs);
    }
    int value = 0;
    for (const Note &nt : kNotes) {
        if (nt.code == code) value = nt.value;
    }
    if (code >= 0) {
        bool stack = value > 0 && confirm("NT$" + std::to_string(value) +
                                              " note in escrow: stack it into the cash box?",
                                          o.yes, o.timeout_s);
        if (stack) {
            bill_accept(d.port);
        } else {
            bill_reject(d.port);
        }
        char code_text[16];
        std::snprintf(code_text, sizeof code_text, "%02x", static_cast<unsigned>(code));
        r.text("note_code", code_text);
        r.number("value", value);
        r.number("stacked", stack ? 1 : 0);
        if (value == 0) {
            r = fail(r, std::string("unknown note code ") + code_text + ": the note was returned");
        } else {
            r.outcome = Outcome::Ok;
            r.detail = "read a NT$" + std::to_string(value) + " note (code " + code_text +
                       "): " + (stack ? "stacked into the cash box" : "returned");
        }
    } else {
        r = fail(r, std::string(interrupted() ? "interrupted" : "no note") + " within " +
                        std::to_string(o.timeout_s) + " s" +
                        (other.empty() ? "" : " (other bytes seen: " + other + ")"));
    }
    bill_disable(d.port);
    g_bill_enabled = false;
    take_log();
    return r;
}

Result accept_coin(const Device &d, const Options &o, Result r) {
    if (!confirmed(r,
                   "Enable the coin acceptor on " + r.line + " for one coin (up to " +
                       std::to_string(o.timeout_s) + " s)? The coin stays in the cash box.",
                   o, "not confirmed: intake left disabled"))
        return r;
    rx_coin_buffer_len = 0;
    g_coin_enabled = true;
    int enabled = coin_enable(d.port);
    int value = 0;
    if (enabled == 1) {
        note("Insert one coin (up to " + std::to_string(o.timeout_s) + " s).");
        auto end = Clock::now() + std::chrono::seconds(o.timeout_s);
        while (value == 0 && !interrupted() && Clock::now() < end) {
            value += coin_polling(d.port);
            if (value == 0) pause_ms(kPollMs);
        }
    }
    bool off = disable_coins(d.port);
    g_coin_enabled = !off;
    // A coin that dropped while intake was being switched off is still counted.
    value += coin_polling(d.port);
    take_log();
    r.number("value", value);
    if (value > 0) {
        r.outcome = Outcome::Ok;
        r.detail = "took NT$" + std::to_string(value) + " (kept in the cash box)";
    } else if (enabled != 1) {
        r = fail(r, std::string("did not acknowledge the enable command: ") + kSilent);
    } else {
        r = fail(r, std::string(interrupted() ? "interrupted" : "no coin reported") + " within " +
                        std::to_string(o.timeout_s) + " s");
    }
    if (!off) {
        r = fail(r,
                 r.detail + "; the disable command was not acknowledged: switch the acceptor off");
    }
    return r;
}

Result print_test_page(const Device &d, const Options &o, Result r) {
    if (!confirmed(r, "Print a test page on the printer at " + r.line + "?", o,
                   "not confirmed: nothing printed"))
        return r;
    char now[32] = {};
    get_currenttime(now);
    char compact[32] = {};
    get_currenttime_for_bcd(static_cast<long>(std::time(nullptr)), compact);

    // Chinese text converted to the printer's Big5 code page by the library.
    char chinese_utf8[] = "印表機測試頁中文正常";
    char chinese[sizeof chinese_utf8] = {};
    u2b(chinese_utf8, chinese);
    const std::string barcode = std::string("VC") + compact;
    std::string qr = "velto-check test page|" + r.line + "|" + d.line_settings + "|" + now;
    qr.resize(kQrCodeSize, ' ');  // the store command announces exactly 77 bytes

    // Step 1: heading and the line's settings; step 2: the codes and the cut. A second
    // between steps, as every print job of the kiosk leaves the printer.
    std::string step1, step2;
    auto add = [](std::string &s, const unsigned char *cmd, std::size_t n) {
        s.append(reinterpret_cast<const char *>(cmd), n);
    };
    add(step1, InitializePrinter, sizeof InitializePrinter);
    add(step1, DetailList1, sizeof DetailList1);
    add(step1, DoubleOn, sizeof DoubleOn);
    step1 += "VELTO-CHECK\r\n";
    add(step1, DoubleOff, sizeof DoubleOff);
    add(step1, BoldOn, sizeof BoldOn);
    step1 += "PRINTER TEST PAGE\r\n";
    add(step1, BoldOff, sizeof BoldOff);
    add(step1, DetailList2, sizeof DetailList2);
    step1 += "Line: " + r.line + "\r\n";
    step1 += std::string("Settings: ") + d.line_settings + "\r\n";
    step1 += std::string("Date: ") + now + "\r\n";
    step1 += std::string(chinese) + "\r\n";
    add(step2, BarcodePrint, sizeof BarcodePrint);
    add(step2, BarcodeHeight, sizeof BarcodeHeight);
    add(step2, BarcodeLine, sizeof BarcodeLine);
    add(step2, BarcodeInit, sizeof BarcodeInit);
    step2 += barcode;
    step2 += '\0';
    step2 += "\r\n";
    add(step2, Qrcode1Mode, sizeof Qrcode1Mode);
    add(step2, Qrcode1Size, sizeof Qrcode1Size);
    add(step2, Qrcode1ECC, sizeof Qrcode1ECC);
    add(step2, Qrcode1Store, sizeof Qrcode1Store);
    step2 += qr;
    add(step2, Qrcode1Print, sizeof Qrcode1Print);
    step2 += "\r\n\r\n\r\n";
    add(step2, CutPaper, sizeof CutPaper);

    int sent1 =
        d.port->send(reinterpret_cast<unsigned char *>(&step1[0]), static_cast<int>(step1.size()));
    int sent2 = -1;
    if (sent1 == static_cast<int>(step1.size())) {
        pause_ms(1000);
        sent2 = d.port->send(reinterpret_cast<unsigned char *>(&step2[0]),
                             static_cast<int>(step2.size()));
    }
    take_trace();
    r.text("barcode", barcode);
    r.text("qrcode", qr);
    if (sent1 != static_cast<int>(step1.size()) || sent2 != static_cast<int>(step2.size())) {
        r = fail(r, "the line did not take the page (printer off line, or flow control)");
    } else {
        r.outcome = Outcome::Ok;
        r.detail = "test page sent: Chinese text, CODE39 bar code " + barcode +
                   " and a QR code; check that the paper shows all three";
    }
    return r;
}

Result read_code(const Options &o, Result r) {
    note("Hold a QR code to the scanner (up to " + std::to_string(o.timeout_s) + " s).");
    char code[256] = {};
    int rc = ruva_read_qrcode(o.timeout_s, code);
    std::string trace = take_trace();
    if (rc == 0) {
        r.outcome = Outcome::Ok;
        r.detail = "read \"" + std::string(code) + "\"";
        r.text("code", code);
    } else if (trace.find("Recv(Lighton): ") == std::string::npos) {
        r = fail(r, std::string("no code read, and the scanner did not answer the light-on "
                                "command: ") +
                        kSilent);
    } else {
        r = fail(r, "no code read within " + std::to_string(o.timeout_s) + " s");
    }
    return r;
}

Result pay_by_card(const Options &o, Result r) {
    if (!confirmed(r,
                   "Charge NT$1 to a card on the terminal at " + r.line +
                       " and void it afterwards? You approve the payment on the terminal.",
                   o, "not confirmed: nothing charged"))
        return r;
    char compact[32] = {};
    get_currenttime_for_bcd(static_cast<long>(std::time(nullptr)), compact);
    char day[16] = {};
    get_time_yymmdd(day);
    std::string name = std::string("velto-check-") + compact;
    note("Present a card and approve NT$1 on the terminal (up to 30 s).");
    int paid = ruva_paid_epay(VELTO_EPAY_TYPE_CARD, kCardAmount, &name[0]);
    std::string trace = take_trace();
    take_log();
    const char *root = std::getenv("VELTO_DATA_ROOT");
    std::string file = std::string(root != nullptr && root[0] != '\0' ? root : "/lpr_data") +
                       "/epay/" + day + "/" + name + "_22_0000.dat";
    r.number("payment", paid);
    if (paid == 0) {
        struct stat st {};
        bool filed = stat(file.c_str(), &st) == 0;
        r.text("result_file", filed ? file : "");
        int voided = ruva_paid_void();
        take_trace();
        r.number("void", voided);
        std::string pay = "payment of NT$1 approved, result file " +
                          (filed ? file : std::string("missing (see the kiosk log)"));
        if (voided == 0) {
            r.outcome = Outcome::Ok;
            r.detail = pay + "; void acknowledged by the terminal (the void's answer is not filed)";
        } else {
            r = fail(r, pay +
                            "; the void was NOT acknowledged: void the NT$1 on the terminal "
                            "by hand");
        }
    } else if (trace.find("PutReq failes") != std::string::npos) {
        r = fail(r, "the terminal did not acknowledge the payment request: nothing charged");
    } else if (trace.find("transaction error") != std::string::npos) {
        r = fail(r, "the terminal declined the payment: nothing charged, no void sent");
    } else if (trace.find("no response") != std::string::npos) {
        r = fail(r,
                 "no answer from the terminal within 30 s: no void sent (it could hit another "
                 "transaction); if the terminal shows NT$1 approved, void it there");
    } else {
        r = fail(r,
                 "the terminal's answer was not accepted (link error): no void sent; if the "
                 "terminal shows NT$1 approved, void it there");
    }
    return r;
}

}  // namespace

// The checks that act, each in the frame of every check.
Result hopper_dispense_check(const Device &d, int count, const Options &o) {
    return checked(d, [&](Result &r) { return dispense(d, count, o, r); });
}

Result hopper_reset_check(const Device &d, const Options &o) {
    return checked(d, [&](Result &r) { return reset_hopper(d, o, r); });
}

Result bill_accept_check(const Device &d, const Options &o) {
    return checked(d, [&](Result &r) { return accept_note(d, o, r); });
}

Result coin_accept_check(const Device &d, const Options &o) {
    return checked(d, [&](Result &r) { return accept_coin(d, o, r); });
}

Result printer_test_page(const Device &d, const Options &o) {
    return checked(d, [&](Result &r) { return print_test_page(d, o, r); });
}

Result qr_read_check(const Device &d, const Options &o) {
    return checked(d, [&](Result &r) { return read_code(o, r); });
}

Result card_payment_check(const Device &d, const Options &o) {
    return checked(d, [&](Result &r) { return pay_by_card(o, r); });
}

void leave_acceptors_safe() {
    if (g_bill_enabled) {
        bill_reject(&Comport_bill);  // a note left in escrow goes back to the customer
        bill_disable(&Comport_bill);
        g_bill_enabled = false;
    }
    if (g_coin_enabled) {
        disable_coins(&Comport_coin);
        g_coin_enabled = false;
    }
}

}  // namespace velto_check
