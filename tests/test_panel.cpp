// The simulated kiosk's front panel, driven over real HTTP on loopback against a real
// `velto-kiosk panel` process: the page and its event stream come up, each control
// reaches its device model and shows in the stream, and bad requests are refused with a
// 4xx and change nothing. As root the kiosk runs on its own network namespace and the
// panel must still answer on this one; without root (nobody) everything is one board.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "velto_sim/udp_peer.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;

// A velto-kiosk process with its standard input on a pipe (for "quit") and its output
// collected.
class Kiosk {
  public:
    explicit Kiosk(std::vector<std::string> args, bool as_nobody = false) {
        signal(SIGPIPE, SIG_IGN);  // "quit" to a program that has already ended
        char tmpl[] = "/tmp/velto-panel-test-XXXXXX";
        root_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
        chmod(root_.c_str(), 0777);
        std::vector<std::string> argv;
        if (as_nobody)
            argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        argv.push_back(VELTO_KIOSK);
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"--data-root", root_ + "/run"});
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        std::vector<char *> av;
        for (std::string &a : argv) av.push_back(&a[0]);
        av.push_back(nullptr);
        if (posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> l(m_);
                out_.append(buf, static_cast<std::size_t>(n));
            }
            close(fd);
        });
    }

    ~Kiosk() {
        if (in_ >= 0) {
            (void)!write(in_, "quit\n", 5);
            close(in_);
        }
        if (pid_ > 0 && exit_status(30s) == -2) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
        if (!root_.empty()) velto_test::shell_output("rm -rf '" + root_ + "'");
    }

    std::string output() const {
        std::lock_guard<std::mutex> l(m_);
        return out_;
    }

    // The port the program printed on its "front panel: http://..." line (0 until then).
    int port(std::chrono::milliseconds timeout = 30s) const {
        int port = 0;
        velto_test::wait_until(
            [&] {
                const std::string o = output();
                const std::size_t at = o.find("front panel: http://");
                if (at == std::string::npos) return false;
                const std::size_t colon = o.find(':', at + 20);
                port = std::atoi(o.c_str() + colon + 1);
                return true;
            },
            timeout);
        return port;
    }

    // The exit status once the program ended within timeout; -2 while it runs.
    int exit_status(std::chrono::milliseconds timeout) {
        int status = 0;
        bool ended = velto_test::wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                            timeout);
        if (!ended) return -2;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string &root() const { return root_; }

  private:
    std::string root_;
    pid_t pid_ = -1;
    int in_ = -1;
    std::thread reader_;
    mutable std::mutex m_;
    std::string out_;
};

struct Event {
    std::string kind;
    std::string data;
};

// The panel's event stream, read on a thread of its own.
class Stream {
  public:
    explicit Stream(int port) : cli_("127.0.0.1", port) {
        cli_.set_read_timeout(20, 0);
        thread_ = std::thread([this] {
            cli_.Get("/events", [this](const char *data, std::size_t len) {
                std::lock_guard<std::mutex> l(m_);
                buf_.append(data, len);
                std::size_t end;
                while ((end = buf_.find("\n\n")) != std::string::npos) {
                    Event e;
                    std::size_t start = 0;
                    const std::string block = buf_.substr(0, end + 1);
                    buf_.erase(0, end + 2);
                    while (start < block.size()) {
                        std::size_t nl = block.find('\n', start);
                        const std::string line = block.substr(start, nl - start);
                        start = nl + 1;
                        if (line.compare(0, 7, "event: ") == 0) e.kind = line.substr(7);
                        if (line.compare(0, 6, "data: ") == 0) e.data = line.substr(6);
                    }
                    if (!e.kind.empty()) events_.push_back(e);
                }
                return !stop_;
            });
        });
    }
    ~Stream() {
        stop_ = true;
        cli_.stop();
        thread_.join();
    }

    // Waits for an event of this kind whose data holds every text in `has`.
    bool wait_for(const std::string &kind, const std::vector<std::string> &has,
                  std::chrono::milliseconds timeout = 20s) {
        return velto_test::wait_until([&] { return find(kind, has); }, timeout);
    }
    bool find(const std::string &kind, const std::vector<std::string> &has) {
        return !data_of(kind, has).empty();
    }
    // The data of the first such event ("" when none came).
    std::string data_of(const std::string &kind, const std::vector<std::string> &has) {
        std::lock_guard<std::mutex> l(m_);
        for (const Event &e : events_) {
            if (e.kind != kind) continue;
            bool all = true;
            for (const std::string &h : has) all = all && e.data.find(h) != std::string::npos;
            if (all) return e.data;
        }
        return "";
    }

  private:
    httplib::Client cli_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::string buf_;
    std::vector<Event> events_;
};

struct Reply {
    int status = -1;
    std::string body;
};

Reply post(int port, const std::string &path, const std::string &body,
           const char *type = "application/x-www-form-urlencoded") {
    httplib::Client cli("127.0.0.1", port);
    auto r = cli.Post(path.c_str(), body, type);
    return r ? Reply{r->status, r->body} : Reply{};
}

Reply get(int port, const std::string &path) {
    httplib::Client cli("127.0.0.1", port);
    auto r = cli.Get(path.c_str());
    return r ? Reply{r->status, r->body} : Reply{};
}

bool native_only() {
    return std::getenv("VELTO_TEST_EMULATED") != nullptr;
}

// The panel's page, its event stream and every control, on one running kiosk.
TEST(Panel, ControlsReachTheDevicesAndShowInTheEventStream) {
    if (native_only()) GTEST_SKIP() << "native only: starts velto-kiosk directly";
    Kiosk k({"panel", "--port", "0"});
    const int port = k.port();
    ASSERT_GT(port, 0) << k.output();
    EXPECT_NE(k.output().find("(loopback only"), std::string::npos) << k.output();

    Reply page = get(port, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<script src=\"/panel.js\">"), std::string::npos);
    EXPECT_EQ(get(port, "/panel.js").status, 200);
    EXPECT_EQ(get(port, "/panel.css").status, 200);

    Stream s(port);
    // The kiosk comes up: the cash machine's start-up in the log, the kiosk app's
    // connection lines in the state (its namespace line as root).
    ASSERT_TRUE(
        s.wait_for("state", {"\"phase\":\"ready\"", "export VELTO_DATA_ROOT=" + k.root()}, 60s))
        << k.output();
    if (geteuid() == 0) {
        EXPECT_TRUE(s.find("state", {"nsenter -t "}));
    }
    EXPECT_TRUE(s.wait_for("log", {"\"who\":\"cash machine\""}));
    EXPECT_FALSE(s.find("state", {"VELTO_APM_KEY="}));  // the key is never shown

    // Money while no payment runs: the acceptors give it back.
    EXPECT_EQ(post(port, "/api/note", "value=500").status, 200);
    EXPECT_EQ(post(port, "/api/note", "value=bad").status, 200);
    EXPECT_TRUE(s.wait_for("state", {"\"bill\":{\"enabled\":false", "\"returned\":2,"}));
    EXPECT_EQ(post(port, "/api/coin", "value=10").status, 200);
    EXPECT_EQ(post(port, "/api/coin", "value=bad").status, 200);
    EXPECT_TRUE(s.wait_for("state", {"\"tray\":[10,0]"}));
    EXPECT_EQ(post(port, "/api/tray", "").status, 200);
    EXPECT_TRUE(s.wait_for("state", {"\"tray\":[]"}));
    // A QR code waits for the scanner.
    EXPECT_EQ(post(port, "/api/qr", "text=PARK-2026-0042").status, 200);
    EXPECT_TRUE(s.wait_for(
        "state", {"\"qr\":{\"light\":false,\"scanning\":false,\"waiting\":1,\"read\":\"\"}"}));
    // Faults.
    EXPECT_EQ(post(port, "/api/fault", "device=hopper10&kind=jam&coins=3").status, 200);
    EXPECT_EQ(post(port, "/api/fault", "device=coin&kind=silent").status, 200);
    EXPECT_EQ(post(port, "/api/fault", "device=change-peer&kind=late-change").status, 200);
    EXPECT_TRUE(s.wait_for("state", {"\"hopper10\":\"jams after 3 coins\"", "\"coin\":\"silent\"",
                                     "\"late_change_armed\":true"}));
    EXPECT_EQ(post(port, "/api/fault", "device=coin&kind=clear").status, 200);
    EXPECT_EQ(post(port, "/api/fault", "device=hopper10&kind=clear").status, 200);
    EXPECT_EQ(post(port, "/api/fault", "device=printer&kind=hangup").status, 200);
    EXPECT_TRUE(s.wait_for("state", {"\"printer\":\"line hung up\""}));
    EXPECT_TRUE(velto_test::wait_until(
        [&] {
            const std::string body = get(port, "/state").body;
            return body.find("\"coin\":\"silent\"") == std::string::npos &&
                   body.find("\"hopper10\":") == std::string::npos;
        },
        5s));
    // Each control's account line reaches the stream.
    EXPECT_TRUE(s.wait_for("account", {"panel: NT$500 note inserted (intake is off"}));
    // A card tap with no payment waiting for one.
    Reply card = post(port, "/api/card", "action=approve");
    EXPECT_EQ(card.status, 409);
    EXPECT_NE(card.body.find("no payment is waiting"), std::string::npos);
}

// Bad requests: each refused with its 4xx and a JSON error, and nothing changes.
TEST(Panel, BadRequestsAreRefusedAndChangeNothing) {
    if (native_only()) GTEST_SKIP() << "native only: starts velto-kiosk directly";
    Kiosk k({"panel", "--port", "0"});
    const int port = k.port();
    ASSERT_GT(port, 0) << k.output();
    ASSERT_TRUE(velto_test::wait_until(
        [&] { return get(port, "/state").body.find("\"ready\":true") != std::string::npos; }, 60s))
        << k.output();

    struct Case {
        const char *path;
        std::string body;
        int status;
        const char *says;
    };
    const std::string huge(5000, '7');
    const Case cases[] = {
        {"/api/note", "value=300", 400, "no such note"},
        {"/api/note", "value=99999999999999999999", 400, "no such note"},
        {"/api/note", "value=-100", 400, "no such note"},
        {"/api/note", "value=100&value=100", 400, "given twice"},
        {"/api/note", "", 400, "missing"},
        {"/api/note", "value=100&colour=red", 400, "unknown parameter"},
        {"/api/note", "value=" + huge, 413, "too long"},
        {"/api/coin", "value=20", 400, "no such coin"},
        {"/api/coin", "value= 10", 400, "no such coin"},
        {"/api/card", "action=steal", 400, "no such card action"},
        {"/api/card", "action=decline&code=12", 400, "4 digits"},
        {"/api/card", "action=decline&code=0000", 400, "4 digits"},
        {"/api/card", "action=approve&code=0051", 400, "only a decline"},
        {"/api/qr", "text=", 400, "1 to 200"},
        {"/api/qr", "text=" + std::string(201, 'A'), 400, "1 to 200"},
        {"/api/qr", "text=A%0D%0AB", 400, "printable"},
        {"/api/fault", "device=toaster&kind=jam", 400, "no such device"},
        {"/api/fault", "device=hopper10&kind=explode", 400, "no such fault"},
        {"/api/fault", "device=hopper10&kind=jam&coins=1001", 400, "0 to 1000"},
        {"/api/fault", "device=hopper10&kind=jam&coins=x", 400, "0 to 1000"},
        {"/api/fault", "device=bill&kind=jam", 400, "only a hopper"},
        {"/api/fault", "device=bill&kind=silent", 400, "cannot be made silent"},
        {"/api/fault", "device=hopper5&kind=silent&coins=3", 400, "only a jam"},
        {"/api/fault", "device=change-peer&kind=hangup", 400, "no line"},
        {"/api/tray", "all=1", 400, "unknown parameter"},
        {"/api/launch", "value=100", 404, "no such"},
    };
    const std::string before = get(port, "/state").body;
    for (const Case &c : cases) {
        Reply r = post(port, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 60);
        EXPECT_NE(r.body.find("{\"error\":"), std::string::npos) << r.body;
        EXPECT_NE(r.body.find(c.says), std::string::npos) << c.path << ": " << r.body;
    }
    // Not form-encoded, parameters in the query string, a GET on a control.
    EXPECT_EQ(post(port, "/api/note", "{\"value\":100}", "application/json").status, 415);
    EXPECT_EQ(post(port, "/api/note?value=100", "value=100").status, 400);
    EXPECT_EQ(get(port, "/api/note").status, 404);
    EXPECT_EQ(get(port, "/pages/1.png").status, 404);
    EXPECT_EQ(get(port, "/pages/../../etc/passwd").status, 404);
    std::this_thread::sleep_for(600ms);  // the watcher's next look
    EXPECT_EQ(get(port, "/state").body, before);
}

// curl's answer to one request: the HTTP status, or 0 when curl could not ask.
int curl_status(int port, const std::string &path, const std::vector<std::string> &headers,
                bool post) {
    std::vector<std::string> argv = {"curl", "-s",        "-m", "5",
                                     "-o",   "/dev/null", "-w", "%{http_code}"};
    for (const std::string &h : headers) argv.insert(argv.end(), {"-H", h});
    if (post) argv.insert(argv.end(), {"--data", "value=500"});
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    int status = 0;
    const std::string out = velto_test::run_program(argv, &status);
    return std::atoi(out.c_str());
}

// Only the panel's own page drives it, and only under its own address: curl forges what a
// page of another site, or a name made to resolve to this machine (DNS rebinding), would
// send. Each such request is refused and nothing changes; the panel's own names work.
TEST(Panel, RefusesOtherOriginsAndOtherHostsAndChangesNothing) {
    if (native_only()) GTEST_SKIP() << "native only: starts velto-kiosk directly";
    if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl missing (scripts/install-deps)";
    Kiosk k({"panel", "--port", "0"});
    const int port = k.port();
    ASSERT_GT(port, 0) << k.output();
    ASSERT_TRUE(velto_test::wait_until(
        [&] { return get(port, "/state").body.find("\"ready\":true") != std::string::npos; }, 60s))
        << k.output();
    const std::string own = "127.0.0.1:" + std::to_string(port);
    const std::string p = std::to_string(port);

    struct Case {
        const char *what;
        std::vector<std::string> headers;
        const char *path;  // a POST of value=500 to /api/note, or a GET
        int status;
    };
    const Case refused[] = {
        {"a form post from another site", {"Origin: http://evil.example"}, "/api/note", 403},
        {"a page on another port of this machine",
         {"Origin: http://127.0.0.1:" + std::to_string(port + 1)},
         "/api/note",
         403},
        {"an opaque origin (sandboxed frame, file)", {"Origin: null"}, "/api/note", 403},
        {"the own address under https", {"Origin: https://" + own}, "/api/note", 403},
        {"two origins, one of them ours",
         {"Origin: http://" + own, "Origin: http://evil.example"},
         "/api/note",
         403},
        {"no Origin, another site's request", {"Sec-Fetch-Site: cross-site"}, "/api/note", 403},
        {"no Origin, a same-site page", {"Sec-Fetch-Site: same-site"}, "/api/note", 403},
        {"a rebound name posting",
         {"Host: evil.example:" + p, "Origin: http://evil.example:" + p},
         "/api/note",
         421},
        {"a rebound name reading the state", {"Host: evil.example:" + p}, "/state", 421},
        {"a rebound name reading the events", {"Host: evil.example:" + p}, "/events", 421},
        {"a rebound name loading the page", {"Host: evil.example:" + p}, "/", 421},
        {"the own address with another port",
         {"Host: 127.0.0.1:" + std::to_string(port + 1)},
         "/state",
         421},
        {"the own address without its port", {"Host: 127.0.0.1"}, "/state", 421},
        {"no Host at all", {"Host:"}, "/state", 421},
        {"another site's page loading the state",
         {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: cors"},
         "/state",
         403},
    };
    const std::string before = get(port, "/state").body;
    for (const Case &c : refused) {
        const bool post = std::string(c.path).compare(0, 5, "/api/") == 0;
        EXPECT_EQ(curl_status(port, c.path, c.headers, post), c.status) << c.what;
    }
    std::this_thread::sleep_for(600ms);  // the watcher's next look
    EXPECT_EQ(get(port, "/state").body, before);
    EXPECT_EQ(k.output().find("NT$500"), std::string::npos);

    // The panel's own page, a program such as curl (no Origin), and the panel under
    // "localhost"; a link from another site opens the page.
    const Case allowed[] = {
        {"the own page",
         {"Origin: http://" + own, "Sec-Fetch-Site: same-origin"},
         "/api/note",
         200},
        {"a program", {}, "/api/note", 200},
        {"localhost", {"Host: localhost:" + p, "Origin: http://localhost:" + p}, "/api/note", 200},
        {"a link from another site",
         {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate"},
         "/",
         200},
    };
    for (const Case &c : allowed) {
        const bool post = std::string(c.path).compare(0, 5, "/api/") == 0;
        EXPECT_EQ(curl_status(port, c.path, c.headers, post), c.status) << c.what;
    }
    EXPECT_TRUE(velto_test::wait_until(
        [&] { return get(port, "/state").body.find("\"returned\":3,") != std::string::npos; }, 5s))
        << get(port, "/state").body;

    // Listening on every interface, any of the machine's addresses names the panel; a
    // name still does not.
    Kiosk all({"panel", "--port", "0", "--listen", "0.0.0.0"});
    const int all_port = all.port();
    ASSERT_GT(all_port, 0) << all.output();
    const std::string ap = std::to_string(all_port);
    EXPECT_EQ(curl_status(all_port, "/state", {"Host: 192.0.2.7:" + ap}, false), 200);
    EXPECT_EQ(curl_status(all_port, "/state", {"Host: kiosk.example:" + ap}, false), 421);
    EXPECT_EQ(curl_status(all_port, "/api/note", {"Origin: http://evil.example"}, true), 403);
}

// The files the kiosk writes for others (card result files, e-invoice XML) are listed in
// the event stream and shown as plain text; nothing else under the data root is.
TEST(Panel, ListsAndShowsTheFilesTheKioskWrote) {
    if (native_only()) GTEST_SKIP() << "native only: starts velto-kiosk directly";
    Kiosk k({"panel", "--port", "0"});
    const int port = k.port();
    ASSERT_GT(port, 0) << k.output();
    Stream s(port);
    ASSERT_TRUE(s.wait_for("state", {"\"ready\":true"}, 60s)) << k.output();
    // The kiosk app's data root, from the connection lines.
    const std::string state = get(port, "/state").body;
    const std::string mark = "export VELTO_DATA_ROOT=";
    const std::size_t at = state.find(mark);
    ASSERT_NE(at, std::string::npos) << state;
    const std::string root = state.substr(at + mark.size(), state.find('"', at) - at - mark.size());

    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Invoice>停車場</Invoice>\n";
    velto_test::shell_output(
        "mkdir -p '" + root + "/xml' '" + root + "/epay/261213' && printf '%s' '" + xml + "' > '" +
        root + "/xml/C0401-AB12345678.xml' && printf '22%0598d' 0 > '" + root +
        "/epay/261213/KIOSK_22_0000.dat' && head -c 300000 /dev/zero > '" + root +
        "/xml/C0401-BIG.xml' && ln -s /etc/passwd '" + root +
        "/xml/C0401-LINK.xml' && echo secret > '" + root + "/config/other.txt'");

    // Each file once, with its number, board and kind.
    auto number_of = [&](const std::string &name) {
        const std::string d = s.data_of("file", {"\"name\":\"" + name + "\""});
        return d.empty() ? -1 : std::atoi(d.c_str() + d.find("\"n\":") + 4);
    };
    ASSERT_TRUE(s.wait_for("file", {"\"name\":\"xml/C0401-AB12345678.xml\"",
                                    "\"who\":\"kiosk app\"", "\"kind\":\"e-invoice XML\""}))
        << k.output();
    ASSERT_TRUE(s.wait_for("file", {"\"name\":\"epay/261213/KIOSK_22_0000.dat\"",
                                    "\"kind\":\"card result\"", "\"size\":600"}));
    ASSERT_TRUE(s.wait_for("file", {"\"name\":\"xml/C0401-BIG.xml\""}));
    std::this_thread::sleep_for(600ms);
    EXPECT_FALSE(s.find("file", {"C0401-LINK"}));
    EXPECT_FALSE(s.find("file", {"other.txt"}));

    Reply shown = get(port, "/files/" + std::to_string(number_of("xml/C0401-AB12345678.xml")));
    EXPECT_EQ(shown.status, 200);
    EXPECT_EQ(shown.body, xml);
    Reply card = get(port, "/files/" + std::to_string(number_of("epay/261213/KIOSK_22_0000.dat")));
    EXPECT_EQ(card.status, 200);
    EXPECT_EQ(card.body.size(), 600u);
    Reply big = get(port, "/files/" + std::to_string(number_of("xml/C0401-BIG.xml")));
    EXPECT_EQ(big.status, 413);
    EXPECT_NE(big.body.find("too large to show here (300000 bytes)"), std::string::npos)
        << big.body;
    for (const char *path :
         {"/files/0", "/files/4", "/files/99999", "/files/../config/other.txt", "/files/-1"}) {
        EXPECT_EQ(get(port, path).status, 404) << path;
    }
}

// The command line: the panel's options and a port that is taken.
TEST(Panel, CommandLineAndPortInUse) {
    if (native_only()) GTEST_SKIP() << "native only: starts velto-kiosk directly";
    const std::vector<std::vector<std::string>> bad = {
        {"panel", "--port", "65536"},
        {"panel", "--port", "-1"},
        {"panel", "--port", "8x"},
        {"panel", "--listen", "localhost"},
        {"panel", "--listen", "1.2.3"},
        {"devices", "--port", "8080"},
        {"soak", "--panel"},
        {"demo", "--host"},
    };
    for (const auto &args : bad) {
        Kiosk k(args);
        EXPECT_EQ(k.exit_status(10s), 2) << args[0] << " " << args[1] << "\n" << k.output();
    }
    // A port another server holds: a clear start-up error, not a shared port.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    Kiosk k({"panel", "--port", std::to_string(ntohs(a.sin_port))});
    EXPECT_EQ(k.exit_status(10s), 1) << k.output();
    EXPECT_NE(k.output().find("cannot listen on 127.0.0.1:"), std::string::npos) << k.output();
    close(fd);
}

// Without root: one board on the machine's loopback, and the panel as usual.
TEST(Panel, WithoutRootOneBoardOnLoopback) {
    if (native_only()) GTEST_SKIP() << "native only: starts velto-kiosk directly";
    if (geteuid() != 0) GTEST_SKIP() << "runs the kiosk as nobody, which takes root";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) missing";
    Kiosk k({"panel", "--port", "0"}, true);
    const int port = k.port();
    ASSERT_GT(port, 0) << k.output();
    ASSERT_TRUE(velto_test::wait_until(
        [&] { return get(port, "/state").body.find("\"ready\":true") != std::string::npos; }, 60s))
        << k.output();
    EXPECT_NE(k.output().find("not root: both roles share this machine's loopback"),
              std::string::npos)
        << k.output();
    const std::string state = get(port, "/state").body;
    EXPECT_EQ(state.find("nsenter"), std::string::npos);
    EXPECT_NE(state.find("export VELTO_APM_HOST=127.0.0.1"), std::string::npos) << state;
    EXPECT_EQ(post(port, "/api/coin", "value=5").status, 200);
    EXPECT_TRUE(velto_test::wait_until(
        [&] { return get(port, "/state").body.find("\"tray\":[5]") != std::string::npos; }, 5s));
    // A report at the cash machine's PMS (this board's 127.0.0.1:4001) reaches the stream,
    // quotes and all.
    Stream s(port);
    velto_sim::UdpPeer board("127.0.0.1", 0);
    board.send_text_to("127.0.0.1", 4001, "{'flag':'message','text':\"say \\\"hi\\\"\"}");
    EXPECT_TRUE(s.wait_for("pms", {"\"from\":\"cash machine\"",
                                   "\"text\":\"{'flag':'message','text':\\\"say \\\\\\\"hi"}));
}

}  // namespace
