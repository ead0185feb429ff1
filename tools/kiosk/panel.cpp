/*
 * Serves a browser control panel for a simulated kiosk over HTTP. A watcher thread looks every 200
 * ms at the devices, the printer's pages, the files written under the two data roots and their log
 * folders. It turns what changed into numbered events, kept in per-kind lists, and into a JSON
 * snapshot of the whole state. The page reads the snapshot from /state and follows /events, a
 * server-sent event stream that wakes on the shared condition variable when an event is pushed or
 * the snapshot's version rises. Each request first passes refused() in the pre-routing handler;
 * POSTs then go through control<fn>, which parses the form, runs one control and records what it
 * said as an "account" event. bind() must succeed before start() launches the serving and watching
 * threads, and stop() wakes every waiter and joins both.
 */
#include "panel.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "velto_sim/change_peer.h"
#include "velto_sim/kiosk_devices.h"

namespace kiosk {

// The page's files, embedded at build time (panel_assets.cpp, generated from panel/).
struct PanelAsset {
    // Compared exactly with the request path, after asset() has read "/" as "/index.html".
    const char *path;
    // The MIME type alone; asset() appends "; charset=utf-8" to it.
    const char *type;
    const unsigned char *data;
    // The byte count of data; set_content is given this length, so data needs no terminating NUL.
    std::size_t size;
};
// asset() searches the first kPanelAssetCount entries in order, so if two entries shared a path,
// the earlier one would be served.
extern const PanelAsset kPanelAssets[];
extern const std::size_t kPanelAssetCount;

namespace {

using namespace std::chrono_literals;

// Also the longest a device change waits before it reaches the open event streams.
constexpr auto kWatchPeriod = 200ms;  // how often the devices are looked at
// A stream with nothing new for this long gets a ": still here" comment line, so an idle stream
// still carries bytes.
constexpr auto kKeepAlive = 10s;      // a comment on a quiet event stream
constexpr int kMaxStreams = 8;        // open event streams at once
// Each open event stream holds a pool thread while it waits; the four extra threads leave room for
// the page, /state and the controls when all eight streams are open.
constexpr int kServerThreads = kMaxStreams + 4;
// Passed to set_payload_max_length; a longer body is refused, and the error handler words it
// "request too long".
constexpr std::size_t kMaxBody = 4096;            // a POST body (a QR text and its encoding)
constexpr std::size_t kMaxQrText = 200;           // what a scanner reads from one ticket
// The upper bound parse_bounded applies to a jam's "coins" parameter.
constexpr int kMaxJamCoins = 1000;                // more than a hopper holds
// Caps one pread in tail(); a log that grew by more is caught up over later looks.
constexpr std::size_t kMaxLogRead = 64 * 1024;    // log bytes read per file and look
// A log already 40000 bytes long when first seen starts at byte 23616, so only about its last 16
// KiB is shown.
constexpr std::size_t kLogTailStart = 16 * 1024;  // of a log file met for the first time
constexpr std::size_t kMaxLine = 400;             // a log or account line as shown
constexpr std::size_t kMaxPageText = 4000;        // a printed page's text in its event
// A page PNG larger than this is answered with 404 by page_png, like a missing one.
constexpr off_t kMaxPageFile = 16 * 1024 * 1024;  // a rendered page (576 x 16384 at most)
// After this many files, look_at_files announces and serves no more; the "file" list keeps the
// same count, so every listed file stays in the replay.
constexpr std::size_t kMaxFiles = 1000;           // files written that the panel lists
// A written file larger than this is answered with 413 and its size instead of its text.
constexpr off_t kMaxFileShown = 256 * 1024;       // a file shown in the page (an XML is ~3 KiB)

// The only note the cash machine stacks; it gives every other note back to the customer.
constexpr int kNoteTaken = 100;

// Events of each kind kept for a client that connects later.
const std::map<std::string, std::size_t> kKeep = {{"pms", 300},     {"upload", 100},
                                                  {"page", 64},     {"log", 300},
                                                  {"account", 300}, {"file", kMaxFiles}};

// NT$ per coin; index i here and in kHopperNames is the same hopper as index i of the hoppers[4]
// arrays built in fault(), tray() and build_state().
const int kHopperValues[4] = {50, 10, 5, 1};
const char *const kHopperNames[4] = {"hopper50", "hopper10", "hopper5", "hopper1"};

// The folders of a data root whose files the kiosk writes for others to read, and what
// each file there is: the card terminal's result files (one folder per day) and the
// e-invoice XML files.
struct WrittenFolder {
    // Relative to a data root; joined as root + "/" + dir.
    const char *dir;
    bool per_day;  // the files sit one folder further down
    // Sent as the file event's "kind".
    const char *kind;
};
// look_at_files walks these in this order under each root, which sets the numbers the files get in
// the same pass.
constexpr WrittenFolder kWrittenFolders[] = {{"epay", true, "card result"},
                                             {"xml", false, "e-invoice XML"}};

// Keeps the first n bytes and appends "...", so the result may be n + 3 bytes long; for example,
// clip("abcdef", 4) gives "abcd...".
std::string clip(const std::string &s, std::size_t n) {
    return s.size() <= n ? s : s.substr(0, n) + "...";
}

std::string jnum(long long v) {
    return std::to_string(v);
}

std::string jbool(bool b) {
    return b ? "true" : "false";
}

// Every error body is this one-field object, with its text escaped by json_string.
std::string error_json(const std::string &what) {
    return "{\"error\":" + json_string(what) + "}";
}

// A whole number in [lo, hi] written with digits only (no sign, no spaces).
bool parse_bounded(const std::string &s, long lo, long hi, long *out) {
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long v = std::stol(s);
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

// An application/x-www-form-urlencoded body, every pair kept as sent (repeats too, so
// that check_params can refuse them). False when a pair has no "=".
bool parse_form(const std::string &body, httplib::Params *out) {
    // An empty body gives no pairs and true.
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t amp = body.find('&', start);
        if (amp == std::string::npos) amp = body.size();
        const std::string pair = body.substr(start, amp - start);
        // A trailing "&" ends the loop without producing an empty pair. "a=1&&b=2", however,
        // yields an empty pair, which has no "=" and fails the whole form.
        start = amp + 1;
        const std::size_t eq = pair.find('=');
        // An empty name, as in "=5", is refused too; an empty value, as in "code=", is kept.
        if (eq == std::string::npos || eq == 0) return false;
        // decode_url with true turns "+" into a space, as form encoding requires; Params is a
        // multimap, so a repeated name is kept as a second entry.
        out->emplace(httplib::detail::decode_url(pair.substr(0, eq), true),
                     httplib::detail::decode_url(pair.substr(eq + 1), true));
    }
    return true;
}

// The request's parameters, checked: only the names in `allowed`, each at most once, and
// every name in `required`. False (with the reason) otherwise.
bool check_params(const httplib::Params &p, const std::set<std::string> &allowed,
                  const std::set<std::string> &required, std::string *why) {
    // Records names already met, so that a second occurrence of a name is caught.
    std::set<std::string> seen;
    for (const auto &kv : p) {
        if (allowed.count(kv.first) == 0) {
            *why = "unknown parameter \"" + clip(kv.first, 40) + "\"";
            return false;
        }
        if (!seen.insert(kv.first).second) {
            *why = "parameter \"" + kv.first + "\" given twice";
            return false;
        }
    }
    // Runs only after every given name has passed, so an unknown or repeated name is reported
    // ahead of a missing one.
    for (const std::string &r : required) {
        if (seen.count(r) == 0) {
            *why = "parameter \"" + r + "\" missing";
            return false;
        }
    }
    return true;
}

// Gives a stored value for name, or an empty string when it is absent; check_params has already
// refused any repeats by the time a control calls this.
std::string param(const httplib::Params &p, const std::string &name) {
    auto it = p.find(name);
    return it == p.end() ? std::string() : it->second;
}

// Whether a Host header names this panel: its listening address with its port (the port
// may be left out when it is 80). Listening on 0.0.0.0, any IPv4 address written as
// digits names it; listening on loopback, "localhost" does too. Any other name is
// refused, whatever it resolves to: a web page whose own name is made to resolve to this
// machine (DNS rebinding) sends that name.
bool host_is_ours(const std::string &host, const std::string &listen, int port) {
    std::string name = host, port_text = "80";
    // The last colon splits the header: "localhost:8080" gives the name "localhost" and the port
    // "8080".
    const std::size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        name = host.substr(0, colon);
        port_text = host.substr(colon + 1);
    }
    long p = 0;
    // The port must be digits only, within 1..65535, and equal to the bound port; "8080 " or
    // "+8080" is refused, while "08080" reads as 8080 and passes.
    if (!parse_bounded(port_text, 1, 65535, &p) || p != port) return false;
    if (name == listen) return true;
    in_addr a{};
    if (listen == "0.0.0.0") return inet_pton(AF_INET, name.c_str(), &a) == 1;
    // On any other listen address, only the exact address (already matched above) is accepted,
    // plus "localhost" in any letter case when the address starts with "127.".
    return listen.compare(0, 4, "127.") == 0 && strcasecmp(name.c_str(), "localhost") == 0;
}

struct Event {
    // Numbered from one counter shared by all kinds, which lets events_after merge the kinds back
    // into their original order.
    std::uint64_t seq;
    std::string kind;
    std::string data;
};

}  // namespace

std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Everything the panel shares between the HTTP pool threads, the watcher thread and the Panel
// methods that reach it through impl_.
struct Panel::Impl {
    // Set by start() before either thread begins.
    velto_sim::KioskDevices *dev = nullptr;
    httplib::Server server;
    std::thread serve_thread, watch_thread;
    // Set by a successful bind(); start() does nothing without it.
    bool bound = false;
    std::string listen;  // the address and port the panel is served on
    // The port actually bound; when bind() was asked for 0, this is the one the system chose.
    int port = 0;

    std::mutex m;
    // Wakes the watcher for stop, and wakes event streams when an event is pushed, the state
    // version rises or stop begins.
    std::condition_variable cv;
    bool stopping = false;
    // The last number handed out; starting at 0 makes the first event 1, so a stream whose last is
    // 0 has seen nothing yet.
    std::uint64_t seq = 0;
    // One list per event kind, each in rising seq order and trimmed to its kKeep count.
    std::map<std::string, std::deque<Event>> lists;
    // The last snapshot the watcher published; it stays "{}" until the watcher's first pass
    // completes.
    std::string state_json = "{}";
    // Rises only when the snapshot's text differs from the previous one.
    std::uint64_t state_version = 0;
    // The number of open event streams; events() refuses new ones at kMaxStreams.
    int streams = 0;

    // What the kiosk told the panel.
    std::string main_root, apm_root;
    // Sent as the state's "connection" array, one JSON string per line.
    std::vector<std::string> connection;
    std::string phase = "starting";
    bool ready = false;
    // May stay null; a late-change fault then answers 409, and the state shows change_peer false.
    velto_sim::ChangePeerSim *change_peer = nullptr;
    // While false, the card control answers 409, and follow_customer ends a payment as soon as a
    // new terminal request appears.
    bool card_from_panel = false;
    long long credited = 0;
    // Keeps ledger.credited at null until the first credited line has been parsed, so that "no
    // report" differs from "0".
    bool credited_seen = false;
    // The sum of the late amounts that pms() has parsed.
    long long late_reported = 0;
    std::map<std::string, std::string> faults;  // device name -> the fault set on it
    // Coins taken from the tray so far: paid out by each hopper, and refused coins.
    int tray_taken[4] = {0, 0, 0, 0};
    // The length of the coin acceptor's refused list at that same moment.
    std::size_t tray_refused_taken = 0;

    // The customer at the kiosk. A customer's turn begins with the first ticket read,
    // intake or card payment after the previous customer's payment ended (intake switched
    // off again, or a card payment answered); the card terminal's screen and the QR
    // scanner's last read then start clean.
    bool turn_open = false;
    bool intake_seen = false;       // intake was on during this turn
    std::size_t card_requests = 0;  // card payment requests the terminal has had
    std::string card_display = "ready";
    std::string qr_read;  // what the scanner last read for this customer

    // The watcher's own records.
    int last_cuts = -1;
    // How many of the printer's pages have been handled, whether drawn or failed.
    std::size_t pages_seen = 0;
    std::vector<std::string> page_files;  // page n is page_files[n - 1]
    std::vector<std::string> written;     // file n is written[n - 1]
    // Each path is announced once; a file later rewritten in place keeps its first number and its
    // first size.
    std::set<std::string> written_seen;
    struct LogFile {
        off_t offset = -1;  // -1: not looked at yet
        // The bytes after the last newline read so far; they wait for the rest of their line.
        std::string partial;
    };
    // Keyed by full path, so a log's read position survives from one look to the next.
    std::map<std::string, LogFile> logs;

    // The caller holds m. Numbers the event, appends it, then drops from the front until the list
    // fits its kKeep count; the 301st "pms" event, for example, drops the oldest so 300 remain.
    // Waking all waiters lets every open stream send the event.
    void push_locked(const std::string &kind, const std::string &data) {
        std::deque<Event> &l = lists[kind];
        l.push_back(Event{++seq, kind, data});
        auto keep = kKeep.find(kind);
        while (keep != kKeep.end() && l.size() > keep->second) l.pop_front();
        cv.notify_all();
    }
    // Takes m itself, so it must not be called with m held: std::mutex is not recursive.
    void push(const std::string &kind, const std::string &data) {
        std::lock_guard<std::mutex> l(m);
        push_locked(kind, data);
    }

    // The customer's turn, as the devices show it.
    void customer_acts_locked() {
        if (turn_open) return;
        turn_open = true;
        intake_seen = false;
        card_display = "ready";
        qr_read.clear();
    }
    // Only closes the turn; the card result and the QR read stay shown until the next customer's
    // first act resets them.
    void payment_ended_locked() { turn_open = false; }
    void follow_customer();

    void watch();
    std::string build_state();
    void look_at_printer();
    void look_at_files();
    void look_at_logs();
    void tail(const std::string &who, const std::string &path);
    // The caller holds m; last and state_sent belong to one stream and are advanced past what is
    // returned.
    std::string events_after(std::uint64_t *last, std::uint64_t *state_sent);

    // Requests the panel does not serve: another Host than its own address (421), a
    // state-changing request from a page of another origin, or a page of another site
    // loading its data (403). 0 when the request may go on; the reason in `why`.
    int refused(const httplib::Request &req, std::string *why) const;

    // The routes, one handler each.
    using Handler = void (Impl::*)(const httplib::Request &, httplib::Response &);
    struct Route {
        const char *method;  // "GET" or "POST"
        const char *path;    // exact, or a pattern with the parts the handler reads
        // A member pointer; routes() wraps it in a lambda that calls it on this Impl.
        Handler handler;
    };
    static const Route kRoutes[];
    // Sets the server's limits and handlers, then registers every kRoutes entry; the Panel
    // constructor calls it once, before any bind.
    void routes();

    void asset(const httplib::Request &req, httplib::Response &res);
    void state(const httplib::Request &req, httplib::Response &res);
    void page_png(const httplib::Request &req, httplib::Response &res);
    void file(const httplib::Request &req, httplib::Response &res);
    void events(const httplib::Request &req, httplib::Response &res);

    // Controls; each answers 200 with what happened, or an error status and message.
    // control<fn> reads the form and runs fn.
    using Control = int (Impl::*)(const httplib::Params &, std::string *);
    // fn returns the HTTP status and fills its string with the reply or the error text.
    template <Control fn>
    void control(const httplib::Request &req, httplib::Response &res);
    int note(const httplib::Params &p, std::string *said);
    int coin(const httplib::Params &p, std::string *said);
    int card(const httplib::Params &p, std::string *said);
    int qr(const httplib::Params &p, std::string *said);
    int fault(const httplib::Params &p, std::string *said);
    int tray(const httplib::Params &p, std::string *said);
};

// Every route of the panel. The page's requests: GETs read, POSTs act; the security
// checks of refused() run before any of them.
const Panel::Impl::Route Panel::Impl::kRoutes[] = {
    {"GET", "/", &Impl::asset},
    {"GET", "/index.html", &Impl::asset},
    {"GET", "/panel.css", &Impl::asset},
    {"GET", "/panel.js", &Impl::asset},
    {"GET", "/state", &Impl::state},
    {"GET", "/events", &Impl::events},
    {"GET", R"(/pages/(\d{1,4})\.png)", &Impl::page_png},
    {"GET", R"(/files/(\d{1,4}))", &Impl::file},
    {"POST", "/api/note", &Impl::control<&Impl::note>},
    {"POST", "/api/coin", &Impl::control<&Impl::coin>},
    {"POST", "/api/card", &Impl::control<&Impl::card>},
    {"POST", "/api/qr", &Impl::control<&Impl::qr>},
    {"POST", "/api/fault", &Impl::control<&Impl::fault>},
    {"POST", "/api/tray", &Impl::control<&Impl::tray>},
};

// The Host check applies to every method; after it, reads and state-changing requests are judged
// apart. A GET arriving from another site passes only as a top-level navigation.
int Panel::Impl::refused(const httplib::Request &req, std::string *why) const {
    if (req.get_header_value_count("Host") != 1 ||
        !host_is_ours(req.get_header_value("Host"), listen, port)) {
        *why = "this panel answers to " + listen + ":" + std::to_string(port) + " only";
        return 421;
    }
    // HEAD is treated like GET, as a read.
    const bool reads = req.method == "GET" || req.method == "HEAD";
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    // "same-origin" and "none" (a typed address or bookmark) count as the panel's own, as does a
    // missing header.
    const bool other_site = site == "cross-site" || site == "same-site";
    if (reads) {
        // A link to the panel from elsewhere opens it; another site's page does not load
        // its state, pages or files into itself.
        if (other_site && req.get_header_value("Sec-Fetch-Mode") != "navigate") {
            *why = "the panel's data is for its own page";
            return 403;
        }
        return 0;
    }
    // A state-changing request: only from the panel's own page (a browser names the page
    // in Origin; without one, in Sec-Fetch-Site). A program such as curl sends neither.
    if (req.get_header_value_count("Origin") > 1 ||
        (req.has_header("Origin") &&
         req.get_header_value("Origin") != "http://" + req.get_header_value("Host")) ||
        (!req.has_header("Origin") && other_site)) {
        *why = "only the panel's own page drives the kiosk (request from another origin)";
        return 403;
    }
    // A state-changing request with a matching Origin, or with neither header, goes on to its
    // handler.
    return 0;
}

int Panel::Impl::note(const httplib::Params &p, std::string *said) {
    if (!check_params(p, {"value"}, {"value"}, said)) return 400;
    const std::string v = param(p, "value");
    long value = 0;
    // Tested before parsing because "bad" is not digits; the reader is handed 0 for it.
    if (v == "bad") {
        dev->bill.insert(0);
        *said = "a bad note: the note reader gives it back";
        return 200;
    }
    // code_of gives 0 for a value with no note code, so 300 passes parse_bounded and is still
    // refused here.
    if (!parse_bounded(v, 1, 1000, &value) ||
        velto_sim::BillAcceptorSim::code_of(static_cast<int>(value)) == 0) {
        *said = "no such note: \"" + clip(v, 20) + "\" (100, 200, 500, 1000 or bad)";
        return 400;
    }
    // Read before the insert, so the reply reflects the intake state the note met: a 500 with
    // intake on is reported as given back, and any note with intake off as pushed back.
    const bool on = dev->bill.is_enabled();
    dev->bill.insert(static_cast<int>(value));
    *said = "NT$" + v + " note inserted" +
            (!on                   ? " (intake is off: pushed back)"
             : value != kNoteTaken ? " (the cash machine takes NT$100 notes only: given back)"
                                   : "");
    return 200;
}

int Panel::Impl::coin(const httplib::Params &p, std::string *said) {
    if (!check_params(p, {"value"}, {"value"}, said)) return 400;
    const std::string v = param(p, "value");
    long value = 0;
    // Handled like a bad note: the acceptor is handed 0, and build_state later shows a refused 0
    // as a 0 coin in the tray.
    if (v == "bad") {
        dev->coin.insert(0);
        *said = "a bad coin: it falls through to the tray";
        return 200;
    }
    // 20 passes the 1..50 range but has no coin code, so it is refused here.
    if (!parse_bounded(v, 1, 50, &value) ||
        velto_sim::CoinAcceptorSim::code_of(static_cast<int>(value)) == 0) {
        *said = "no such coin: \"" + clip(v, 20) + "\" (1, 5, 10, 50 or bad)";
        return 400;
    }
    // Read before the insert, so the reply matches the intake state the coin met.
    const bool on = dev->coin.is_enabled();
    dev->coin.insert(static_cast<int>(value));
    *said = "NT$" + v + " coin dropped" + (on ? "" : " (intake is off: it falls to the tray)");
    return 200;
}

int Panel::Impl::card(const httplib::Params &p, std::string *said) {
    if (!check_params(p, {"action", "code"}, {"action"}, said)) return 400;
    const std::string action = param(p, "action");
    // Used only for a decline, since a code given with any other action is refused below.
    std::string code = p.count("code") ? param(p, "code") : "0051";
    if (action != "approve" && action != "decline" && action != "timeout") {
        *said = "no such card action: \"" + clip(action, 20) + "\" (approve, decline, timeout)";
        return 400;
    }
    // 0000 is refused because the terminal is handed 0000 for an approval below.
    if (action == "decline" &&
        (code.size() != 4 || code.find_first_not_of("0123456789") != std::string::npos ||
         code == "0000")) {
        *said = "a decline code is 4 digits other than 0000";
        return 400;
    }
    if (action != "decline" && p.count("code")) {
        *said = "only a decline takes a code";
        return 400;
    }
    {
        std::lock_guard<std::mutex> l(m);
        // The lock is released before the terminal is called, so a device call never runs while m
        // is held.
        if (!card_from_panel) {
            *said = "the scripted customer holds the card in this run";
            return 409;
        }
    }
    // Both terminal calls report whether a payment was waiting for a card; when none was, nothing
    // is shown or logged.
    bool waiting = false;
    if (action == "timeout") {
        waiting = dev->edc.let_card_time_out();
    } else {
        // An approval is presented as code 0000, and a decline as its own code, such as 0051.
        waiting = dev->edc.present_card(action == "approve" ? "0000" : code);
    }
    if (!waiting) {
        *said = "no payment is waiting for a card";
        return 409;
    }
    std::lock_guard<std::mutex> l(m);
    customer_acts_locked();  // a payment the watcher had no time to see
    // The turn is opened and closed together, so the result set next stays on the display until
    // the next customer acts.
    payment_ended_locked();
    // A decline with code 0051 shows "declined (0051)".
    card_display = action == "approve"   ? "approved"
                   : action == "decline" ? "declined (" + code + ")"
                                         : "timed out";
    *said = "card: " + card_display;
    return 200;
}

int Panel::Impl::qr(const httplib::Params &p, std::string *said) {
    if (!check_params(p, {"text"}, {"text"}, said)) return 400;
    const std::string text = param(p, "text");
    // The length is counted in bytes, so a UTF-8 text reaches the limit in fewer characters.
    if (text.empty() || text.size() > kMaxQrText) {
        *said = "a QR text has 1 to " + std::to_string(kMaxQrText) + " characters";
        return 400;
    }
    // Only control bytes and DEL are refused; bytes from 0x80 up pass, so UTF-8 text is accepted.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            *said = "a QR text has printable characters only";
            return 400;
        }
    }
    dev->qr.present(text);
    *said = "QR code held up to the scanner (read once scanning runs)";
    return 200;
}

int Panel::Impl::fault(const httplib::Params &p, std::string *said) {
    if (!check_params(p, {"device", "kind", "coins"}, {"device", "kind"}, said)) return 400;
    const std::string device = param(p, "device"), kind = param(p, "kind");
    // hopper stays null for any device that is not a hopper; a jam needs it, and so does a
    // hopper's silence.
    velto_sim::HopperSim *hopper = nullptr;
    velto_sim::HopperSim *hoppers[4] = {&dev->hopper50, &dev->hopper10, &dev->hopper5,
                                        &dev->hopper1};
    for (int i = 0; i < 4; ++i) {
        if (device == kHopperNames[i]) hopper = hoppers[i];
    }
    // Devices with a line that can be hung up; the change-peer has none and is absent here, though
    // it is still a valid device name.
    std::map<std::string, velto_sim::PtyDevice *> lines = {
        {"hopper50", &dev->hopper50}, {"hopper10", &dev->hopper10}, {"hopper5", &dev->hopper5},
        {"hopper1", &dev->hopper1},   {"bill", &dev->bill},         {"coin", &dev->coin},
        {"edc", &dev->edc},           {"printer", &dev->printer},   {"qr", &dev->qr}};
    const bool is_device = lines.count(device) != 0;
    if (!is_device && device != "change-peer") {
        *said = "no such device: \"" + clip(device, 20) + "\"";
        return 400;
    }
    // Checked before the kind is matched, so "coins" with an unknown kind is refused for the
    // coins.
    if (p.count("coins") && kind != "jam") {
        *said = "only a jam takes a coin count";
        return 400;
    }
    std::string what;
    if (kind == "jam") {
        long k = 0;
        if (hopper == nullptr) {
            *said = "only a hopper jams";
            return 400;
        }
        // A missing count reads as "0", giving "jams after 0 coins"; coins=1 gives "jams after 1
        // coin".
        if (!parse_bounded(p.count("coins") ? param(p, "coins") : "0", 0, kMaxJamCoins, &k)) {
            *said = "coins is a number from 0 to " + std::to_string(kMaxJamCoins);
            return 400;
        }
        hopper->jam_after(static_cast<int>(k));
        what = "jams after " + std::to_string(k) + " coin" + (k == 1 ? "" : "s");
    } else if (kind == "silent" || kind == "clear") {
        const bool on = kind == "silent";
        if (hopper != nullptr) {
            hopper->silent(on);
            // Clearing a hopper also calls off a jam its next payout has not met yet, so
            // that the fault ends with its mark.
            if (!on) hopper->call_off_jam();
        } else if (device == "coin") {
            dev->coin.silent(on);
        } else if (device == "qr") {
            dev->qr.silent(on);
        } else {
            *said = "the " + device + " cannot be made silent here";
            return 400;
        }
        // A clear leaves what empty, so the device's fault entry is removed below.
        what = on ? "silent" : "";
    } else if (kind == "hangup") {
        if (!is_device) {
            *said = "the change peer has no line to hang up";
            return 400;
        }
        lines[device]->hang_up();
        what = "line hung up";
    } else if (kind == "late-change") {
        if (device != "change-peer") {
            *said = "a late change answer comes from the change-peer";
            return 400;
        }
        velto_sim::ChangePeerSim *peer = nullptr;
        {
            // The pointer is copied under m, and the peer is called after the lock is released.
            std::lock_guard<std::mutex> l(m);
            peer = change_peer;
        }
        if (peer == nullptr) {
            *said = "the cash machine has no change peer yet";
            return 409;
        }
        peer->answer_next_after(3s);  // beyond the cash machine's 2 s wait
        what = "answers the next change request after 3 s";
    } else {
        *said =
            "no such fault: \"" + clip(kind, 20) + "\" (jam, silent, hangup, late-change, clear)";
        return 400;
    }
    std::lock_guard<std::mutex> l(m);
    // operator[] creates an empty entry for a device with none; a clear then erases it again, so
    // the map keeps at most one entry per device that has a fault.
    std::string &f = faults[device];
    // Once a line is hung up, neither a later jam nor a clear changes its entry, although the jam
    // or clear itself was still applied to the device.
    if (f == "line hung up") {
        // A hung-up line stays so; nothing else shows on it.
    } else if (what.empty()) {
        faults.erase(device);
    } else {
        f = what;
    }
    *said = device + ": " + (what.empty() ? "answers again" : what);
    return 200;
}

int Panel::Impl::tray(const httplib::Params &p, std::string *said) {
    // Empty sets allow no parameter at all, so any parameter answers 400.
    if (!check_params(p, {}, {}, said)) return 400;
    velto_sim::HopperSim *hoppers[4] = {&dev->hopper50, &dev->hopper10, &dev->hopper5,
                                        &dev->hopper1};
    // Read before m is taken; the marks stored below make build_state list only the coins added
    // after this point.
    const std::size_t refused = dev->coin.returned().size();
    std::lock_guard<std::mutex> l(m);
    for (int i = 0; i < 4; ++i) tray_taken[i] = hoppers[i]->paid_out();
    tray_refused_taken = refused;
    *said = "the customer takes the coins from the tray";
    return 200;
}

// Devices are read first, without m; m is then held for the panel's own fields. watch() compares
// the whole text, so a change in any field publishes a new version.
std::string Panel::Impl::build_state() {
    velto_sim::HopperSim *hoppers[4] = {&dev->hopper50, &dev->hopper10, &dev->hopper5,
                                        &dev->hopper1};
    std::string s = "{";
    // Bill acceptor.
    {
        std::string stacked;
        // Stacked note codes are turned back into values through value_of.
        for (std::uint8_t c : dev->bill.stacked())
            stacked += (stacked.empty() ? "" : ",") + jnum(velto_sim::BillAcceptorSim::value_of(c));
        s += "\"bill\":{\"enabled\":" + jbool(dev->bill.is_enabled()) +
             ",\"waiting\":" + jnum(static_cast<long long>(dev->bill.pending())) +
             ",\"stacked\":[" + stacked + "],\"stacked_value\":" + jnum(dev->bill.stacked_value()) +
             ",\"returned\":" + jnum(static_cast<long long>(dev->bill.returned().size())) +
             ",\"takes_only\":" + jnum(kNoteTaken) + "}";
    }
    // Coin acceptor.
    const std::vector<int> refused = dev->coin.returned();
    {
        std::string taken;
        for (int v : dev->coin.taken()) taken += (taken.empty() ? "" : ",") + jnum(v);
        s += ",\"coin\":{\"enabled\":" + jbool(dev->coin.is_enabled()) + ",\"taken\":[" + taken +
             "],\"taken_value\":" + jnum(dev->coin.taken_value()) +
             ",\"returned\":" + jnum(static_cast<long long>(refused.size())) + "}";
    }
    // Kept for the tray below, so the tray and the hopper list come from the same reads.
    int paid[4];
    long long paid_value = 0;
    s += ",\"hoppers\":[";
    for (int i = 0; i < 4; ++i) {
        paid[i] = hoppers[i]->paid_out();
        // Three NT$50 coins and two NT$1 coins give a paid_value of 152.
        paid_value += static_cast<long long>(paid[i]) * kHopperValues[i];
        s += std::string(i ? "," : "") + "{\"name\":\"" + kHopperNames[i] +
             "\",\"value\":" + jnum(kHopperValues[i]) + ",\"coins\":" + jnum(hoppers[i]->coins()) +
             ",\"paid_out\":" + jnum(paid[i]) + "}";
    }
    s += "]";
    s += ",\"printer\":{\"cuts\":" + jnum(dev->printer.cuts()) + "}";
    // The object is left open; the QR read, a panel field, is added once m is held.
    const std::string qr_state = "{\"light\":" + jbool(dev->qr.illumination()) +
                                 ",\"scanning\":" + jbool(dev->qr.scanning()) +
                                 ",\"waiting\":" + jnum(static_cast<long long>(dev->qr.pending()));
    const bool card_waits = dev->edc.card_awaited();
    const long long card_payments = static_cast<long long>(dev->edc.records().size());
    velto_sim::ChangePeerSim *peer = nullptr;
    // Held until return; the remaining fields and the change peer's reads come after this point.
    std::lock_guard<std::mutex> l(m);
    peer = change_peer;
    s += ",\"qr\":" + qr_state + ",\"read\":" + json_string(qr_read) + "}";
    // While the terminal awaits a card, the display reads "present card" whatever card_display
    // holds.
    s += ",\"card\":{\"display\":" + json_string(card_waits ? "present card" : card_display) +
         ",\"waiting\":" + jbool(card_waits) + ",\"from_panel\":" + jbool(card_from_panel) +
         ",\"requests\":" + jnum(card_payments) + "}";
    // The coin tray: change paid out and refused coins, less what the customer took.
    s += ",\"tray\":[";
    bool first = true;
    for (int i = 0; i < 4; ++i) {
        // At most 60 coins per hopper are listed past the taken mark: with tray_taken 2 and 70
        // paid, coins 2 through 61 appear.
        for (int k = tray_taken[i]; k < paid[i] && k < tray_taken[i] + 60; ++k) {
            s += std::string(first ? "" : ",") + jnum(kHopperValues[i]);
            first = false;
        }
    }
    for (std::size_t k = tray_refused_taken; k < refused.size() && k < tray_refused_taken + 60;
         ++k) {
        // A refused coin of value 0 or less (the bad coin) is shown as 0.
        s += std::string(first ? "" : ",") + jnum(refused[k] > 0 ? refused[k] : 0);
        first = false;
    }
    s += "]";
    // Money accepted: the value of the stacked notes plus that of the coins taken.
    const long long taken_in = dev->bill.stacked_value() + dev->coin.taken_value();
    const long long peer_paid = peer != nullptr ? peer->value_paid() : 0;
    s += ",\"ledger\":{\"taken_in\":" + jnum(taken_in) +
         ",\"credited\":" + (credited_seen ? jnum(credited) : std::string("null")) +
         ",\"late_reported\":" + jnum(late_reported) + ",\"paid_out\":" + jnum(paid_value) +
         ",\"change_peer_paid\":" + jnum(peer_paid) + "}";
    std::string f;
    for (const auto &kv : faults)
        f += (f.empty() ? "" : ",") + json_string(kv.first) + ":" + json_string(kv.second);
    s += ",\"faults\":{" + f + "}";
    // late_change_armed is false whenever there is no peer.
    s += ",\"change_peer\":" + jbool(peer != nullptr) +
         ",\"late_change_armed\":" + jbool(peer != nullptr && peer->late_answer_armed());
    std::string conn;
    for (const std::string &c : connection) conn += (conn.empty() ? "" : ",") + json_string(c);
    s += ",\"connection\":[" + conn + "],\"phase\":" + json_string(phase) +
         ",\"ready\":" + jbool(ready) + "}";
    return s;
}

// Acts only when the printer's cut count has changed since the last look, then draws each page
// since pages_seen to a PNG under root/prints and announces it as a "page" event.
void Panel::Impl::look_at_printer() {
    const int cuts = dev->printer.cuts();
    if (cuts == last_cuts) return;
    last_cuts = cuts;
    std::vector<velto_sim::PrintedPage> pages = dev->printer.pages();
    // A page list shorter than the count already handled restarts numbering into it from 0.
    if (pages.size() < pages_seen) pages_seen = 0;  // the printer's stream was closed
    std::string root;
    {
        std::lock_guard<std::mutex> l(m);
        root = main_root;
    }
    if (root.empty()) {
        // Resetting the mark makes the next look retry even though the cut count has not changed.
        last_cuts = -1;  // look again once the data root is known
        return;
    }
    const std::string dir = root + "/prints";
    // A failing mkdir is ignored; the folder usually exists already, and a real failure shows as a
    // page not drawn.
    mkdir(dir.c_str(), 0755);
    for (; pages_seen < pages.size(); ++pages_seen) {
        const velto_sim::PrintedPage &page = pages[pages_seen];
        // n counts only pages drawn, so /pages/n.png is page_files[n - 1]; a page that fails takes
        // no number.
        const int n = static_cast<int>(page_files.size()) + 1;
        const std::string path = dir + "/panel-page-" + std::to_string(n) + ".png";
        std::string error;
        if (!velto_sim::render_page_png(page, path, 1, &error)) {
            // pages_seen still advances, so a failed page is reported once and not redrawn.
            push("account", json_string("printer: page not drawn: " + error));
            continue;
        }
        page_files.push_back(path);
        std::string codes;
        for (const auto &q : page.qrcodes)
            codes += (codes.empty() ? "" : ",") + std::string("{\"kind\":\"QR\",\"text\":") +
                     json_string(q.data) + ",\"x\":" + jnum(q.x) + ",\"y\":" + jnum(q.y) +
                     ",\"size\":" + jnum(q.size) + "}";
        for (const auto &b : page.barcodes)
            codes += (codes.empty() ? "" : ",") + std::string("{\"kind\":\"CODE39\",\"text\":") +
                     json_string(b.data) + ",\"x\":" + jnum(b.x) + ",\"y\":" + jnum(b.y) +
                     ",\"size\":" + jnum(b.width) + ",\"height\":" + jnum(b.height) + "}";
        push("page", "{\"n\":" + jnum(n) + ",\"url\":\"/pages/" + jnum(n) + ".png\",\"width\":" +
                         jnum(page.width) + ",\"height\":" + jnum(page.height) +
                         ",\"cut\":" + jbool(page.cut) + ",\"codes\":[" + codes +
                         "],\"text\":" + json_string(clip(page.all_text(), kMaxPageText)) + "}");
    }
}

void Panel::Impl::follow_customer() {
    // All device reads are made before m is taken.
    const bool scanning = dev->qr.scanning();
    const bool intake = dev->bill.is_enabled() || dev->coin.is_enabled();
    const bool card_waits = dev->edc.card_awaited();
    const std::size_t requests = dev->edc.records().size();
    std::lock_guard<std::mutex> l(m);
    // A new terminal request shows as a rise in the record count since the last look, even when
    // the terminal already answered between two looks.
    const bool card_request = requests > card_requests;
    card_requests = requests;
    if (scanning || intake || card_waits || card_request) customer_acts_locked();
    if (intake) intake_seen = true;
    // The payment ends once intake switches off after being on in this turn: on for three looks,
    // then off, closes the turn.
    if (intake_seen && !intake) payment_ended_locked();
    // A terminal that answers by itself (the scripted customer's card) ends the payment
    // with its request; at the panel the tester's card ends it.
    if (card_request && !card_from_panel) payment_ended_locked();
}

void Panel::Impl::look_at_files() {
    std::string roots[2];
    {
        std::lock_guard<std::mutex> l(m);
        roots[0] = main_root;
        roots[1] = apm_root;
    }
    const char *who[2] = {"kiosk app", "cash machine"};
    // The regular files of a folder, sorted (symbolic links and the like are not shown).
    auto list = [](const std::string &dir, bool want_dirs) {
        std::vector<std::string> names;
        DIR *d = opendir(dir.c_str());
        if (d == nullptr) return names;
        while (dirent *e = readdir(d)) {
            struct stat st {};
            // Dot names are skipped, and lstat does not follow links, so a symbolic link is
            // neither a folder nor a regular file and is dropped.
            if (e->d_name[0] == '.' || lstat((dir + "/" + e->d_name).c_str(), &st) != 0) continue;
            if (want_dirs ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) names.push_back(e->d_name);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    };
    // Roots are walked in the order of who[], so files of the kiosk app come before those of the
    // cash machine within a single look.
    for (int r = 0; r < 2; ++r) {
        if (roots[r].empty()) continue;
        for (const WrittenFolder &f : kWrittenFolders) {
            const std::string top = roots[r] + "/" + f.dir;
            // A single empty sub lets a flat folder use the same loop as a per-day one.
            std::vector<std::string> subs = {""};
            if (f.per_day) {
                subs.clear();
                for (const std::string &day : list(top, true)) subs.push_back("/" + day);
            }
            for (const std::string &sub : subs) {
                for (const std::string &name : list(top + sub, false)) {
                    const std::string path = top + sub + "/" + name;
                    // Past the cap, or for a path already listed, nothing is pushed and the file
                    // gets no number.
                    if (written.size() >= kMaxFiles || !written_seen.insert(path).second) continue;
                    written.push_back(path);
                    struct stat st {};
                    // When stat fails, the size reported is 0.
                    stat(path.c_str(), &st);
                    // The name shown is relative to the root, such as "xml/" plus the file's name.
                    const std::string shown = std::string(f.dir) + sub + "/" + name;
                    const long long n = static_cast<long long>(written.size());
                    push("file", "{\"n\":" + jnum(n) + ",\"url\":\"/files/" + jnum(n) +
                                     "\",\"who\":" + json_string(who[r]) +
                                     ",\"kind\":" + json_string(f.kind) +
                                     ",\"name\":" + json_string(clip(shown, kMaxLine)) +
                                     ",\"path\":" + json_string(clip(path, kMaxLine)) +
                                     ",\"size\":" + jnum(static_cast<long long>(st.st_size)) + "}");
                }
            }
        }
    }
}

// Reads what has been added to a log since the last look and pushes each complete, non-empty line
// as a "log" event.
void Panel::Impl::tail(const std::string &who, const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    LogFile &f = logs[path];
    // On first sight, reading starts kLogTailStart bytes before the end, or at 0 for a smaller
    // file.
    if (f.offset < 0) f.offset = std::max<off_t>(0, st.st_size - static_cast<off_t>(kLogTailStart));
    // A file shorter than the saved offset has been truncated or replaced, so it is read again
    // from the start.
    if (st.st_size < f.offset) f.offset = 0;  // a new file in its place
    if (st.st_size == f.offset) return;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // The read size is min(64 KiB, new bytes); anything left over is read on later looks.
    std::string buf(
        std::min<std::size_t>(kMaxLogRead, static_cast<std::size_t>(st.st_size - f.offset)), '\0');
    ssize_t n = pread(fd, &buf[0], buf.size(), f.offset);
    close(fd);
    if (n <= 0) return;
    buf.resize(static_cast<std::size_t>(n));
    f.offset += n;
    // The saved partial line goes in front, so a line split between two reads is pushed whole.
    std::string text = f.partial + buf;
    std::size_t start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
        std::string line = text.substr(start, nl - start);
        start = nl + 1;
        // The CR of a CRLF ending is dropped, and an empty line is not pushed.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        push("log", "{\"who\":" + json_string(who) +
                        ",\"line\":" + json_string(clip(line, kMaxLine)) + "}");
    }
    // The unfinished tail is clipped to kMaxLine, so a 1000-byte line still without its newline
    // keeps only 400 bytes plus "...".
    f.partial = clip(text.substr(start), kMaxLine);
}

// Tails every non-dot entry of each root's log folder in name order; tail() skips anything that is
// not a regular file.
void Panel::Impl::look_at_logs() {
    std::string roots[2];
    {
        std::lock_guard<std::mutex> l(m);
        roots[0] = main_root;
        roots[1] = apm_root;
    }
    const char *who[2] = {"kiosk app", "cash machine"};
    for (int r = 0; r < 2; ++r) {
        if (roots[r].empty()) continue;
        const std::string dir = roots[r] + "/log";
        DIR *d = opendir(dir.c_str());
        if (d == nullptr) continue;
        std::vector<std::string> names;
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const std::string &n : names) tail(who[r], dir + "/" + n);
    }
}

// m is released while the slow looks run, so that handlers and streams are not held up, and is
// taken again only to publish.
void Panel::Impl::watch() {
    std::unique_lock<std::mutex> l(m);
    while (!stopping) {
        l.unlock();
        // follow_customer runs before build_state, so a turn opened or closed in this pass is
        // already in the snapshot.
        follow_customer();
        look_at_printer();
        look_at_files();
        look_at_logs();
        std::string state = build_state();
        l.lock();
        // An unchanged snapshot neither raises the version nor wakes any stream.
        if (state != state_json) {
            state_json = state;
            ++state_version;
            cv.notify_all();
        }
        // The first pass runs at once; after that a pass runs every kWatchPeriod, and stop() cuts
        // the wait short through the predicate.
        cv.wait_for(l, kWatchPeriod, [&] { return stopping; });
    }
}

std::string Panel::Impl::events_after(std::uint64_t *last, std::uint64_t *state_sent) {
    std::string out;
    // Only the newest snapshot is sent; versions that came and went between two sends are never
    // seen.
    if (state_version > *state_sent) {
        out += "event: state\ndata: " + state_json + "\n\n";
        *state_sent = state_version;
    }
    std::vector<const Event *> fresh;
    for (const auto &kv : lists) {
        // Each list is in rising seq order, so it is walked backwards and stops at the first event
        // already sent.
        for (auto it = kv.second.rbegin(); it != kv.second.rend() && it->seq > *last; ++it)
            fresh.push_back(&*it);
    }
    // Events gathered kind by kind are sorted back into one order by seq.
    std::sort(fresh.begin(), fresh.end(),
              [](const Event *a, const Event *b) { return a->seq < b->seq; });
    // Each event carries its seq as its id, so a reconnecting browser sends it back as
    // Last-Event-ID; afterwards last moves to the newest seq, and events trimmed before they were
    // sent are skipped.
    for (const Event *e : fresh)
        out +=
            "id: " + std::to_string(e->seq) + "\nevent: " + e->kind + "\ndata: " + e->data + "\n\n";
    *last = seq;
    return out;
}

// Serves the embedded page files; any other path handled here answers 404.
void Panel::Impl::asset(const httplib::Request &req, httplib::Response &res) {
    const std::string path = req.path == "/" ? "/index.html" : req.path;
    for (std::size_t i = 0; i < kPanelAssetCount; ++i) {
        const PanelAsset &a = kPanelAssets[i];
        if (path != a.path) continue;
        res.set_header("Cache-Control", "no-cache");
        res.set_content(reinterpret_cast<const char *>(a.data), a.size,
                        std::string(a.type) + "; charset=utf-8");
        return;
    }
    // The body stays empty, so the error handler supplies the JSON text.
    res.status = 404;
}

void Panel::Impl::state(const httplib::Request &, httplib::Response &res) {
    // Under m because the watcher replaces state_json.
    std::lock_guard<std::mutex> l(m);
    res.set_header("Cache-Control", "no-cache");
    res.set_content(state_json, "application/json");
}

namespace {

// Reads a regular file of at most `limit` bytes whole. False when it cannot be read or
// is larger; its size in `size` when known (-1 otherwise).
bool read_small_file(const std::string &path, off_t limit, std::string *out, off_t *size) {
    // O_NOFOLLOW refuses a path whose final part is a symbolic link, and fstat then checks the
    // file that was actually opened.
    struct stat st {};
    *size = -1;
    // An empty path, given for an unknown number, fails with size -1.
    const int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) {
        // The size is reported for a regular file that is too large, so the caller can tell 413
        // from 404.
        if (S_ISREG(st.st_mode)) *size = st.st_size;
        close(fd);
        return false;
    }
    *size = st.st_size;
    out->assign(static_cast<std::size_t>(st.st_size), '\0');
    // A single read is made; a short read keeps only the bytes it got.
    ssize_t got = out->empty() ? 0 : read(fd, &(*out)[0], out->size());
    close(fd);
    out->resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return true;
}

}  // namespace

void Panel::Impl::page_png(const httplib::Request &req, httplib::Response &res) {
    // The route pattern allows 1 to 4 digits, so stoi cannot fail and n is at most 9999.
    const int n = std::stoi(req.matches[1].str());
    std::string path;
    {
        std::lock_guard<std::mutex> l(m);
        // For 0, or a number beyond the pages drawn, path stays empty and the answer is 404.
        if (n >= 1 && static_cast<std::size_t>(n) <= page_files.size()) path = page_files[n - 1];
    }
    std::string png;
    off_t size = 0;
    if (!read_small_file(path, kMaxPageFile, &png, &size)) {
        res.status = 404;
        res.set_content(error_json("no printed page " + std::to_string(n)), "application/json");
        return;
    }
    res.set_content(png, "image/png");
}

// A file the kiosk wrote, as plain text (never rendered as a page of its own).
void Panel::Impl::file(const httplib::Request &req, httplib::Response &res) {
    // The route allows 1 to 4 digits, so stoi cannot fail here either.
    const int n = std::stoi(req.matches[1].str());
    std::string path;
    {
        std::lock_guard<std::mutex> l(m);
        if (n >= 1 && static_cast<std::size_t>(n) <= written.size()) path = written[n - 1];
    }
    std::string text;
    off_t size = 0;
    if (!read_small_file(path, kMaxFileShown, &text, &size)) {
        // 413 is given only for a regular file over the limit; a missing or unreadable file, or a
        // number beyond the list, gives 404.
        res.status = size > kMaxFileShown ? 413 : 404;
        res.set_content(
            error_json(size > kMaxFileShown
                           ? "too large to show here (" + std::to_string(size) + " bytes): " + path
                           : "no file " + std::to_string(n)),
            "application/json");
        return;
    }
    res.set_header("Cache-Control", "no-cache");
    // nosniff makes the browser keep text/plain instead of rendering an XML or HTML file.
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(text, "text/plain; charset=utf-8");
}

void Panel::Impl::events(const httplib::Request &req, httplib::Response &res) {
    {
        std::lock_guard<std::mutex> l(m);
        // Checked and counted under the same lock, so at most kMaxStreams can be open at once.
        if (stopping || streams >= kMaxStreams) {
            res.status = 503;
            res.set_content(error_json("too many open event streams"), "application/json");
            return;
        }
        // Given back only by the provider's done callback below, once the stream ends.
        ++streams;
    }
    // A browser that reconnects says what it has seen; the rest follows.
    auto last = std::make_shared<std::uint64_t>(0);
    long seen = 0;
    // An id beyond the current seq, such as one from an earlier run, is ignored, and every kept
    // event is replayed.
    if (parse_bounded(req.get_header_value("Last-Event-ID"), 1, 999999999, &seen)) {
        std::lock_guard<std::mutex> l(m);
        if (static_cast<std::uint64_t>(seen) <= seq) *last = static_cast<std::uint64_t>(seen);
    }
    // Starting at 0 makes the first chunk carry the snapshot, once the watcher has published one.
    auto state_sent = std::make_shared<std::uint64_t>(0);
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, last, state_sent](std::size_t, httplib::DataSink &sink) {
            std::string out;
            {
                std::unique_lock<std::mutex> l(m);
                // Waits at most kKeepAlive for something new, such as an event, a new state
                // version or stop.
                cv.wait_for(l, kKeepAlive,
                            [&] { return stopping || seq > *last || state_version > *state_sent; });
                // Returning false ends the stream, so every stream closes when stop begins.
                if (stopping) return false;
                out = events_after(last.get(), state_sent.get());
            }
            if (out.empty()) out = ": still here\n\n";
            // write fails once the browser has gone, which ends the stream and runs the done
            // callback.
            return sink.write(out.data(), out.size());
        },
        [this](bool) {
            std::lock_guard<std::mutex> l(m);
            --streams;
        });
}

// Shared by all controls: body-only form parameters, parsed and checked, then fn's status and
// message turned into the JSON reply.
template <Panel::Impl::Control fn>
void Panel::Impl::control(const httplib::Request &req, httplib::Response &res) {
    // Parameters come in the body only, form-encoded (a query string is refused, so that
    // a link cannot drive the kiosk).
    if (req.target.find('?') != std::string::npos) {
        res.status = 400;
        res.set_content(error_json("parameters go in the body, form-encoded"), "application/json");
        return;
    }
    const std::string type = req.get_header_value("Content-Type");
    // An empty body passes with any type, so a tray press can send nothing; the 33-byte prefix
    // comparison accepts "; charset=..." after the type.
    if (!req.body.empty() && type.compare(0, 33, "application/x-www-form-urlencoded") != 0) {
        res.status = 415;
        res.set_content(error_json("the body is application/x-www-form-urlencoded"),
                        "application/json");
        return;
    }
    httplib::Params params;
    std::string said;
    if (!parse_form(req.body, &params)) {
        res.status = 400;
        res.set_content(error_json("malformed form body"), "application/json");
        return;
    }
    // said carries the reply on 200, or the error text otherwise.
    const int status = (this->*fn)(params, &said);
    res.status = status;
    if (status == 200) {
        // Each successful control is logged as an "account" event starting with "panel: ".
        push("account", json_string("panel: " + said));
        res.set_content("{\"ok\":true,\"said\":" + json_string(said) + "}", "application/json");
    } else {
        res.set_content(error_json(said), "application/json");
    }
}

void Panel::Impl::routes() {
    // Applies to every route, so a larger body is refused before any handler runs.
    server.set_payload_max_length(kMaxBody);
    server.set_keep_alive_timeout(5);
    // The pool is sized so that eight held streams still leave threads for the other requests.
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    // The listening socket: not shared with another server on the same port (as
    // SO_REUSEPORT would), and not inherited by the kiosk's role programs.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        fcntl(sock, F_SETFD, FD_CLOEXEC);
    });
    // Fills only an empty body, so the JSON errors set by refused() and by the handlers are kept.
    server.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty()) {
            const char *what = res.status == 404   ? "no such page or endpoint"
                               : res.status == 413 ? "request too long"
                               : res.status == 400 ? "malformed request"
                                                   : "request refused";
            res.set_content(error_json(what), "application/json");
        }
    });
    // Runs before routing, so even a request for an unknown path is judged by Host and origin
    // first.
    server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        std::string why;
        const int status = refused(req, &why);
        if (status == 0) return httplib::Server::HandlerResponse::Unhandled;
        res.status = status;
        res.set_content(error_json(why), "application/json");
        return httplib::Server::HandlerResponse::Handled;
    });
    for (const Route &r : kRoutes) {
        const Handler h = r.handler;
        // The member pointer is captured by value, so each registered lambda calls its own route's
        // handler.
        auto call = [this, h](const httplib::Request &req, httplib::Response &res) {
            (this->*h)(req, res);
        };
        if (std::strcmp(r.method, "POST") == 0) {
            server.Post(r.path, call);
        } else {
            server.Get(r.path, call);
        }
    }
}

// Routes are registered here, before bind, so they are in place when the server starts listening.
Panel::Panel() : impl_(new Impl) {
    impl_->routes();
}

Panel::~Panel() {
    // stop() tolerates threads that never started; it only joins those that are joinable.
    stop();
}

int Panel::bind(const std::string &address, int port, std::string *error) {
    int got = -1;
    // Port 0 asks the system for a free port, which is then returned and stored.
    if (port == 0) {
        got = impl_->server.bind_to_any_port(address);
    } else if (impl_->server.bind_to_port(address, port)) {
        got = port;
    }
    // errno holds the error of whichever socket call failed inside the library.
    if (got <= 0) {
        *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " +
                 std::strerror(errno);
        return -1;
    }
    impl_->bound = true;
    impl_->listen = address;
    impl_->port = got;
    return got;
}

void Panel::start(velto_sim::KioskDevices &devices) {
    // Does nothing when unbound or already started, so a second call starts no second pair of
    // threads.
    if (!impl_->bound || impl_->serve_thread.joinable()) return;
    impl_->dev = &devices;
    // listen_after_bind blocks this thread until server.stop() is called.
    impl_->serve_thread = std::thread([this] { impl_->server.listen_after_bind(); });
    impl_->watch_thread = std::thread([this] { impl_->watch(); });
}

void Panel::stop() {
    {
        std::lock_guard<std::mutex> l(impl_->m);
        // Set under m so that the watcher's and the streams' wait predicates see it.
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    // The watcher is joined before the server stops; streams end because stopping is set, which
    // frees their pool threads.
    if (impl_->watch_thread.joinable()) impl_->watch_thread.join();
    if (impl_->serve_thread.joinable()) {
        impl_->server.stop();
        impl_->serve_thread.join();
    }
}

// Read by the watcher on its next pass; until then, or while a root is empty, that root's prints,
// files and logs are skipped.
void Panel::set_roots(const std::string &main_root, const std::string &apm_root) {
    std::lock_guard<std::mutex> l(impl_->m);
    impl_->main_root = main_root;
    impl_->apm_root = apm_root;
}

void Panel::set_connection(const std::vector<std::string> &lines) {
    std::lock_guard<std::mutex> l(impl_->m);
    impl_->connection = lines;
}

void Panel::set_phase(const std::string &phase, bool ready) {
    std::lock_guard<std::mutex> l(impl_->m);
    impl_->phase = phase;
    impl_->ready = ready;
}

void Panel::set_change_peer(velto_sim::ChangePeerSim *peer) {
    std::lock_guard<std::mutex> l(impl_->m);
    impl_->change_peer = peer;
}

void Panel::set_card_from_panel(bool on) {
    // Dereferences dev, so this must follow start(); the terminal is told before the panel's flag
    // changes.
    impl_->dev->edc.wait_for_card(on);
    std::lock_guard<std::mutex> l(impl_->m);
    impl_->card_from_panel = on;
}

void Panel::pms(const std::string &from, const std::string &text) {
    // Money the kiosk app reports as arrived after its payment ended.
    static constexpr char kLate[] = "apm_late_money: amount=";
    std::lock_guard<std::mutex> l(impl_->m);
    // Finds the marker, then reads the digits after it: "apm_late_money: amount=120 NT$" adds 120,
    // while an amount of 0, or one missing, adds nothing.
    std::size_t at = text.find(kLate);
    long late = 0;
    if (at != std::string::npos) {
        // sizeof kLate - 1 skips the marker without its terminating NUL.
        const std::string rest = text.substr(at + sizeof kLate - 1);
        const std::size_t end = rest.find_first_not_of("0123456789");
        if (parse_bounded(rest.substr(0, end), 1, 1000000, &late)) impl_->late_reported += late;
    }
    // pms text is clipped at twice kMaxLine, 800 bytes, before it is pushed.
    impl_->push_locked("pms", "{\"from\":" + json_string(from) +
                                  ",\"text\":" + json_string(clip(text, 2 * kMaxLine)) + "}");
}

void Panel::scanned(const std::string &code) {
    std::lock_guard<std::mutex> l(impl_->m);
    // A scan opens the customer's turn, clearing any earlier read before this one is stored.
    impl_->customer_acts_locked();
    impl_->qr_read = clip(code, kMaxQrText);
}

void Panel::upload(const std::string &text) {
    // push() takes m itself, so this method takes no lock of its own.
    impl_->push("upload", "{\"text\":" + json_string(clip(text, kMaxLine)) + "}");
}

void Panel::account(const std::string &line) {
    // The scripted kiosk app's account of each amount the cash machine credited to it.
    static constexpr char kCredited[] = "ruva_paid_dollar -> ";
    std::lock_guard<std::mutex> l(impl_->m);
    std::size_t at = line.find(kCredited);
    long v = 0;
    if (at != std::string::npos) {
        const std::string rest = line.substr(at + sizeof kCredited - 1);
        // "ruva_paid_dollar -> 50" adds 50; 0 is accepted and marks the credit as seen, and a line
        // with the marker but no digits adds nothing.
        if (parse_bounded(rest.substr(0, rest.find_first_not_of("0123456789")), 0, 1000000, &v)) {
            impl_->credited += v;
            impl_->credited_seen = true;
        }
    }
    // Every line is pushed, whether or not it carried a credited amount.
    impl_->push_locked("account", json_string(clip(line, kMaxLine)));
}

}  // namespace kiosk
