// velto-check: the technician's check of a kiosk's devices through the library's own
// drivers. Shared pieces of the tool.
#ifndef VELTO_CHECK_CHECK_H
#define VELTO_CHECK_CHECK_H

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "base/device_table.h"
#include "velto_api.h"

namespace velto_check {

// One device of config.ini as the tool shows it; its record (line of the file), slot,
// enable flag, port and line mode come from the library's device table.
enum class Kind { Hopper, Bill, Coin, Card, Printer, Qr };

struct Device {
    Kind kind;
    const char *key;   // short name in the JSON output: "hopper10", "bill", ...
    const char *name;  // name in the table: "hopper NT$10", "bill acceptor", ...
    velto::Device id;
    int coin_value;             // hoppers: NT$ per coin; 0 for the other devices
    MyPort *port;               // the port the library drives it on
    int slot;                   // config slot; the record is line slot + 1 of config.ini
    const char *line_settings;  // the line mode the driver opens it with
};

// The nine devices in config.ini order.
const std::vector<Device> &devices();
// The device with this key, or nullptr.
const Device *find_device(const std::string &key);
// The hopper of a coin value (50, 10, 5, 1), or nullptr.
const Device *hopper_for(int value);
// Hopper id of change dispensing (0 = NT$50 .. 3 = NT$1) of a hopper device.
int hopper_id(const Device &d);
// The device path from config ("" when the slot is empty).
std::string device_path(const Device &d);
bool device_enabled(const Device &d);

// Warn: the device or channel works, but something needs the technician's attention
// (a cash channel without keys).
enum class Outcome { Ok, Warn, Fail, Busy, Skipped };
const char *outcome_word(Outcome o);

// One row of the output.
struct Result {
    std::string device;  // Device::key
    std::string name;    // Device::name
    std::string line;    // device path
    Outcome outcome = Outcome::Skipped;
    std::string detail;  // what was seen, or why it failed
    long long ms = 0;    // time the check took
    // Figures for remote monitoring, in the JSON output only: name and value, the value
    // either a number (is_number) or a text.
    struct Field {
        std::string name;
        std::string value;
        bool is_number;
    };
    std::vector<Field> fields;

    void number(const std::string &n, long long v) {
        fields.push_back({n, std::to_string(v), true});
    }
    void text(const std::string &n, const std::string &v) { fields.push_back({n, v, false}); }
};

// ---------------------------------------------------------------------------
// Console: the library prints its trace on standard output and queues its log lines;
// the tool keeps both out of its own output and reads them back to see what a device
// answered.
// ---------------------------------------------------------------------------

// Sends the library's standard output and standard error to a scratch file (shown on
// standard error as it comes with verbose) and gives the tool its own copies of the real
// ones. False when that cannot be arranged.
bool console_start(bool verbose);
// Gives standard error back to the terminal once the library's work is over.
void console_end();
// Standard output for the tool's own results.
int result_fd();
// The trace the library printed since the last call (and shows it when verbose).
std::string take_trace();
// The log lines the library queued since the last call, without their time stamps
// and line ends; the queue is emptied (the tool writes no log file).
std::vector<std::string> take_log();

// Ctrl-C, SIGTERM and SIGHUP: never end the tool in the middle of a device exchange.
// They set the interrupt flag, which each check looks at between its steps, so that an
// interrupted check still disables the acceptors and lets a payout finish.
void signals_start();
bool interrupted();

// Asks the technician on standard error and reads the answer from standard input. True
// for "y" or "yes"; an interrupt, the end of the input or, with timeout_s above 0, that
// many seconds without an answer count as "no". With assume_yes, asks nothing: true.
bool confirm(const std::string &question, bool assume_yes, int timeout_s = 0);
// A line to the technician on the real standard error (prompts, progress, errors).
void note(const std::string &text);

// "90 05 11 03 a9": bytes as lower-case hexadecimal, at most `max` of them.
std::string hex(const unsigned char *bytes, int len, int max = 16);
// The bytes of the library's "<label>: ... rx_data= 2 0" log line for label, as text
// ("2 0"); empty when no such line is among `log` (the device did not answer).
std::string rx_of(const std::vector<std::string> &log, const std::string &label);
// The first byte of such an answer, or -1.
int first_byte(const std::string &rx);

// ---------------------------------------------------------------------------
// Checks. Each opens its device through the driver's open function and fills a Result.
// ---------------------------------------------------------------------------

struct Options {
    bool yes = false;             // act without asking
    bool card_open_only = false;  // the default card check only opens and drains the line
    int timeout_s = 30;           // waits of the accept and read checks
};

// Opens the device's line as the library does. Returns true when open; otherwise fills
// `r` with FAIL (missing node, no permission, not a serial line) or BUSY.
bool open_device(const Device &d, Result &r);

// The harmless check of one device (nothing paid, printed, charged or taken in).
Result check_device(const Device &d, const Options &o);

// The checks that act.
Result hopper_dispense_check(const Device &d, int count, const Options &o);
Result hopper_reset_check(const Device &d, const Options &o);
Result bill_accept_check(const Device &d, const Options &o);
Result coin_accept_check(const Device &d, const Options &o);
Result printer_test_page(const Device &d, const Options &o);
Result qr_read_check(const Device &d, const Options &o);
Result card_payment_check(const Device &d, const Options &o);

// Leaves the acceptors that a check enabled disabled again (also after an interrupt).
void leave_acceptors_safe();

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

// Where and when the check ran, for the JSON document.
struct RunInfo {
    std::string command;
    std::string time;             // the check's start, ISO 8601 in UTC: "2026-12-06T09:25:09Z"
    std::string host;             // the board's host name
    std::string kiosk_id;         // config.ini's first record (the kiosk's station id), or ""
    std::string library_version;  // of the library loaded
    std::string tool_version;     // the tool's own (the library it was built with)
    std::string data_root;
    int exit_status = 0;
};

std::string table(const std::vector<Result> &results);
std::string json(const std::vector<Result> &results, const RunInfo &info);
// Text safe for a terminal: control characters and what is not UTF-8 shown as "?".
std::string printable(const std::string &s);

}  // namespace velto_check

#endif
