// The authenticated cash channel (VELTO_APM_KEY): tags checked against the openssl
// command line, the cash machine's sessions and refusals (real cash machine in a child
// process, the kiosk played by a UDP peer that makes tags with the simulator's own
// implementation of the format), the kiosk side against a played cash machine (amounts
// taken once whatever the order, lost sessions), and both real sides together.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "apm_role.h"
#include "cash_machine_test.h"
#include "cash_support.h"
#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/apm_peer.h"
#include "velto_sim/cash_channel_key.h"
#include "velto_sim/change_peer.h"
#include "velto_sim/coin_acceptor.h"
#include "velto_sim/pms_listener.h"
#include "velto_sim/udp_peer.h"

namespace {

using namespace std::chrono_literals;
using velto_sim::CashChannelKey;
using velto_sim::CoinAcceptorSim;
using velto_sim::UdpPeer;
using velto_test::ApmRoleProcess;

constexpr char kKey[] = "00112233445566778899aabbccddeeff0123456789abcdef0fedcba987654321";
constexpr char kOtherKey[] = "ffeeddccbbaa99887766554433221100fedcba98765432100123456789abcdef";
const std::string kZeros(16, '0');

// The kiosk side of this test program runs with the key: set before anything reads the
// settings. Cash machines started by the tests inherit it unless a test says otherwise.
const bool key_set = [] {
    if (std::getenv(velto_test::kApmRoleEnv) == nullptr) setenv("VELTO_APM_KEY", kKey, 1);
    return true;
}();

std::string with_nul(const std::string &s) {
    return s + std::string(1, '\0');
}

// The mac as the openssl command line computes it over the same bytes.
std::string openssl_mac(const std::string &key_hex, const std::string &msg) {
    char path[] = "/tmp/velto_mac_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    FILE *f = fdopen(fd, "w");
    std::fwrite(msg.data(), 1, msg.size(), f);
    std::fclose(f);
    int status = 0;
    std::string out = velto_test::run_program(
        {"openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + key_hex, "-r", path},
        &status);
    std::remove(path);
    return out.substr(0, 32);
}

// The mac field (the last 32 characters) of a tagged datagram.
std::string mac_of(const std::string &datagram) {
    std::string d = datagram;
    if (!d.empty() && d.back() == '\0') d.pop_back();
    return d.size() >= 32 ? d.substr(d.size() - 32) : "";
}

// ---------------------------------------------------------------------------
// The cash machine with the key, commanded by a UDP peer playing the kiosk.
// ---------------------------------------------------------------------------

class KeyedCashMachine : public velto_test::DataRootTest {
  protected:
    void SetUp() override { unsetenv("VELTO_APM_CHANGE_HOST"); }
    void TearDown() override {
        apm.reset();
        setenv("VELTO_APM_KEY", kKey, 1);
        unsetenv("VELTO_APM_KEY_ROLLOVER");
    }

    void start(const char *key = kKey) {
        if (key == nullptr) {
            unsetenv("VELTO_APM_KEY");
        } else {
            setenv("VELTO_APM_KEY", key, 1);
        }
        apm.reset(new ApmRoleProcess({"", coin.path(), false, nullptr}));
        ASSERT_TRUE(apm->ready());
    }

    // Sends the datagram and returns the answers that come within the wait.
    std::vector<std::string> ask(UdpPeer &from, const std::string &bytes, std::size_t expect) {
        from.clear();
        from.send_to("127.0.0.1", 3001, bytes);
        if (expect > 0) from.wait_count(expect, 8000ms);
        std::this_thread::sleep_for(expect > 0 ? 200ms : 600ms);
        std::vector<std::string> out;
        for (const auto &d : from.received()) out.push_back(d.bytes);
        return out;
    }

    // A handshake from `from` with a fresh nonce: the session id, "" when none was opened.
    std::string open_session(UdpPeer &from, std::string *nonce_out = nullptr) {
        const std::string nonce = CashChannelKey::random_id();
        if (nonce_out != nullptr) *nonce_out = nonce;
        auto got = ask(from, with_nul(peer_key.handshake(nonce)), 1);
        CashChannelKey::Tagged t;
        if (got.size() != 1 || !peer_key.check_answer(got[0], nonce, &t) || t.text != "session_ok")
            return "";
        return t.session;
    }

    bool apm_logged(const std::string &message) {
        std::string all;
        velto_test::wait_until(
            [&] {
                all = log_text();
                return all.find("]: " + message) != std::string::npos;
            },
            3000ms);
        return all.find("]: " + message) != std::string::npos;
    }

    std::string log_text() {
        std::string all;
        for (const auto &f : root.list("log")) all += root.read("log/" + f);
        return all;
    }

    CoinAcceptorSim coin;
    UdpPeer kiosk{"127.0.0.1", 0};
    CashChannelKey peer_key{kKey};
    std::unique_ptr<ApmRoleProcess> apm;
};

std::string refusal(const std::string &what) {
    return "ruva_process_shared_apm: refused a request: " + what +
           " (0 more since the last line)\n";
}

// A session, requests in it, and amounts numbered and answered again until acknowledged;
// the tags verify with the openssl command line.
TEST_F(KeyedCashMachine, SessionRequestsAndAmountsAnsweredUntilAcknowledged) {
    start();
    const std::string nonce = CashChannelKey::random_id();
    auto got = ask(kiosk, with_nul(peer_key.handshake(nonce)), 1);
    ASSERT_EQ(got.size(), 1u);
    CashChannelKey::Tagged t;
    ASSERT_TRUE(peer_key.check_answer(got[0], nonce, &t)) << got[0];
    EXPECT_EQ(t.text, "session_ok");
    const std::string session = t.session;
    EXPECT_EQ(mac_of(got[0]), openssl_mac(kKey, "Asession_ok\n" + session + "\n00000000.00\n" +
                                                    "00000000\n" + nonce));

    got = ask(kiosk, with_nul(peer_key.request("enable_payment", session, 1, 0)), 1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(peer_key.check_answer(got[0], nonce, &t));
    EXPECT_EQ(t.text, "enable_payment_ok");  // the text before "$" is unchanged
    EXPECT_EQ(t.counter, 1u);
    EXPECT_EQ(t.seq, 0u);
    EXPECT_TRUE(coin.is_enabled());

    struct Step {
        std::uint32_t counter, ack;
        std::vector<std::pair<std::string, std::uint32_t>> answers;  // text, seq
    };
    coin.insert(10);
    velto_test::settle(100);
    const Step steps[] = {
        {2, 0, {{"10", 1}, {"0", 0}}},  // the coin, numbered 1
        {3, 0, {{"10", 1}, {"0", 0}}},  // not acknowledged (its answer was lost): again
        {4, 1, {{"0", 0}}},             // acknowledged: gone
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.counter);
        got = ask(kiosk, with_nul(peer_key.request("paid_dollar", session, s.counter, s.ack)),
                  s.answers.size());
        ASSERT_EQ(got.size(), s.answers.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_TRUE(peer_key.check_answer(got[i], nonce, &t));
            EXPECT_EQ(t.text, s.answers[i].first);
            EXPECT_EQ(t.seq, s.answers[i].second);
            EXPECT_EQ(t.counter, s.counter);
            EXPECT_EQ(t.index, i);
        }
    }
}

// Each refused request: the coin acceptor never enabled, the reason logged. Every row
// runs against a cash machine of its own; rows that need a session open one first.
TEST_F(KeyedCashMachine, RefusedRequestsTouchNoDevice) {
    struct Row {
        const char *name;
        const char *cash_machine_key;
        // The datagram, made with the session id (or "" when none could be opened).
        std::function<std::string(const std::string &session)> bytes;
        std::string log;
        UdpPeer *sender;  // null: the kiosk
    };
    CashChannelKey other(kOtherKey);
    UdpPeer elsewhere{"127.0.0.1", 0};
    const Row rows[] = {
        {"untagged, even from the kiosk's address", kKey,
         [](const std::string &) { return with_nul("enable_payment$"); },
         "the kiosk sent no tag: set VELTO_APM_KEY on both boards", nullptr},
        {"wrong key", kKey,
         [&](const std::string &s) { return with_nul(other.request("enable_payment", s, 1, 0)); },
         "tag does not verify (wrong key or altered)", nullptr},
        {"text altered", kKey,
         [&](const std::string &s) {
             std::string d = peer_key.request("disable_payment", s, 1, 0);
             return with_nul("enable_payment" + d.substr(d.find('$')));
         },
         "tag does not verify (wrong key or altered)", nullptr},
        {"truncated tag", kKey,
         [&](const std::string &s) {
             std::string d = peer_key.request("enable_payment", s, 1, 0);
             return with_nul(d.substr(0, d.size() - 6));
         },
         "malformed tag", nullptr},
        {"from another port than the session's", kKey,
         [&](const std::string &s) {
             return with_nul(peer_key.request("enable_payment", s, 1, 0));
         },
         "request from another address than its session's", &elsewhere},
        {"tag but no key on the cash machine", nullptr,
         [&](const std::string &) {
             return with_nul(peer_key.request("enable_payment", std::string(16, 'a'), 1, 0));
         },
         "a request carries a tag but this cash machine has no key: set VELTO_APM_KEY on both "
         "boards",
         nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        start(r.cash_machine_key);
        const std::string session = r.cash_machine_key != nullptr ? open_session(kiosk) : "";
        UdpPeer &sender = r.sender != nullptr ? *r.sender : kiosk;
        EXPECT_TRUE(ask(sender, r.bytes(session), 0).empty());
        EXPECT_FALSE(coin.is_enabled());
        EXPECT_TRUE(apm_logged(refusal(r.log)));
        apm.reset();
    }
}

// The replay guard cannot be flushed. A stranger who captured handshakes of many earlier
// kiosk processes and channel checks replays them all (before, 65 of them pushed the live
// kiosk's boot id out of the cash machine's 64-entry record, and a captured request was
// then served again), then the live kiosk's captured requests: none is served twice, not
// before and not after a cash machine restart, and the live kiosk's session goes on.
TEST_F(KeyedCashMachine, ReplayGuardCannotBeFlushed) {
    start();
    std::string nonce;
    const std::string session = open_session(kiosk, &nonce);
    ASSERT_FALSE(session.empty());
    const std::string enable1 = with_nul(peer_key.request("enable_payment", session, 1, 0));
    const std::string disable2 = with_nul(peer_key.request("disable_payment", session, 2, 0));
    EXPECT_EQ(ask(kiosk, enable1, 1).size(), 1u);
    EXPECT_TRUE(coin.is_enabled());
    EXPECT_EQ(ask(kiosk, disable2, 1).size(), 1u);
    EXPECT_FALSE(coin.is_enabled());

    // 100 captured handshakes of other kiosk processes, sent from the kiosk's own address
    // and port (the stranger forges it), and each replayed once more.
    std::vector<std::string> captured;
    for (int i = 0; i < 100; ++i)
        captured.push_back(with_nul(peer_key.handshake(CashChannelKey::random_id())));
    kiosk.clear();
    for (int round = 0; round < 2; ++round)
        for (const auto &h : captured) kiosk.send_to("127.0.0.1", 3001, h);
    // Each opens a session once (answered); its copy is refused (not answered).
    EXPECT_TRUE(kiosk.wait_count(100, 30000ms));
    velto_test::settle(6000);
    EXPECT_EQ(kiosk.count(), 100u);

    // The captured enable, replayed: refused, whatever the churn did to the sessions.
    ask(kiosk, enable1, 0);
    EXPECT_FALSE(coin.is_enabled());
    // The live kiosk goes on in its session (it served requests, so the replayed
    // handshakes' sessions, which never do, made room first).
    auto got = ask(kiosk, with_nul(peer_key.request("enable_payment", session, 3, 0)), 1);
    ASSERT_EQ(got.size(), 1u);
    CashChannelKey::Tagged t;
    ASSERT_TRUE(peer_key.check_answer(got[0], nonce, &t));
    EXPECT_EQ(t.text, "enable_payment_ok");
    EXPECT_EQ(ask(kiosk, with_nul(peer_key.request("disable_payment", session, 4, 0)), 1).size(),
              1u);
    EXPECT_FALSE(coin.is_enabled());

    // After a restart every session is gone: the captured request is refused as unknown
    // (answered "session_unknown" so a live kiosk opens a new one), never taken as new.
    apm.reset();
    start();
    got = ask(kiosk, enable1, 1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(peer_key.check_answer(got[0], "", &t));
    EXPECT_EQ(t.text, "session_unknown");
    EXPECT_FALSE(coin.is_enabled());
    EXPECT_TRUE(apm_logged("ruva_process_shared_apm: refused a request: unknown session"));
}

// Serving needs no disk: with nothing writable under the cash machine's data root (here
// its apm folder is a file, as a full or read-only disk would leave it), requests are
// served. Before, the disable of a full disk's cash machine was refused, so the acceptors
// stayed on and took money nobody was told of.
TEST_F(KeyedCashMachine, ServingNeedsNoDisk) {
    std::ofstream(root.file("apm")) << "not a folder\n";
    start();
    const std::string session = open_session(kiosk);
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(ask(kiosk, with_nul(peer_key.request("enable_payment", session, 1, 0)), 1).size(),
              1u);
    EXPECT_TRUE(coin.is_enabled());
    EXPECT_EQ(ask(kiosk, with_nul(peer_key.request("disable_payment", session, 2, 0)), 1).size(),
              1u);
    EXPECT_FALSE(coin.is_enabled());
}

// A malformed key ends the cash machine as any bad setting does, without showing it; so
// does a settings file holding the key that others may read.
TEST_F(KeyedCashMachine, BadKeySettingsEndTheCashMachineWithoutShowingTheKey) {
    const std::string bad = std::string(kKey).substr(0, 63) + "g";
    start(bad.c_str());
    EXPECT_EQ(apm->wait_exit(5000ms), 255);
    EXPECT_TRUE(
        apm_logged("ruva_process_shared_apm: VELTO_APM_KEY is not 64 hexadecimal digits "
                   "(value not shown)\n"));
    EXPECT_EQ(log_text().find(bad.substr(0, 20)), std::string::npos);
    apm.reset();

    const std::string conf = root.file("config/velto.conf");
    (void)mkdir(root.file("config").c_str(), 0755);
    std::ofstream(conf) << "VELTO_APM_KEY=" << kKey << "\n";
    ASSERT_EQ(chmod(conf.c_str(), 0644), 0);
    unsetenv("VELTO_APM_KEY");
    apm.reset(new ApmRoleProcess({"", coin.path(), false, nullptr}));
    EXPECT_EQ(apm->wait_exit(5000ms), 255);
    EXPECT_TRUE(apm_logged("ruva_process_shared_apm: " + conf +
                           " holds the cash channel's key (line 1) but others may read it (mode "
                           "0644): make it owner-only (chmod 600 " +
                           conf + ")\n"));
    EXPECT_EQ(log_text().find(std::string(kKey).substr(0, 20)), std::string::npos);
    apm.reset();
    ASSERT_EQ(chmod(conf.c_str(), 0600), 0);
    start(nullptr);  // the key from the owner-only file
    EXPECT_FALSE(open_session(kiosk).empty());
}

// The cash machine's change forwarding with the key: it opens a session with its change
// peer (played here with the simulator's tags), the forwarded request is tagged in it,
// and the answer goes back tagged for the kiosk. A change peer that answers after the
// cash machine's wait: the kiosk hears "return_change_unknown" (never "err": coins may
// have come out), the late answer is reported to the PMS once, a copy of it not again. A
// copy of an answer the cash machine took in time (replayed, or duplicated on the way) is
// no late answer: its coins were told to the kiosk already.
TEST_F(KeyedCashMachine, ChangeForwardingInASessionAndTheLateAnswerReportedOnce) {
    UdpPeer change_peer{"127.0.0.1", 0};
    setenv("VELTO_APM_CHANGE_HOST", ("127.0.0.1:" + std::to_string(change_peer.port())).c_str(), 1);
    start();
    std::string nonce;
    const std::string session = open_session(kiosk, &nonce);
    ASSERT_FALSE(session.empty());

    auto forwarded = std::async(std::launch::async, [&] {
        return ask(kiosk, with_nul(peer_key.request("return_change:65", session, 1, 0)), 1);
    });
    // The cash machine's handshake with its change peer.
    ASSERT_TRUE(change_peer.wait_count(1, 5000ms));
    CashChannelKey::Tagged h;
    ASSERT_TRUE(peer_key.check_handshake(change_peer.received()[0].bytes, &h));
    const std::string peer_session = "5e5510115e551011";
    change_peer.clear();
    change_peer.send_to("127.0.0.1", 3001,
                        with_nul(peer_key.answer("session_ok", peer_session, 0, 0, 0, h.session)));
    ASSERT_TRUE(change_peer.wait_count(1, 5000ms));
    CashChannelKey::Tagged req;
    ASSERT_TRUE(peer_key.check_request(change_peer.received()[0].bytes, &req));
    EXPECT_EQ(req.text, "return_change:65");
    EXPECT_EQ(req.session, peer_session);
    change_peer.send_to("127.0.0.1", 3001,
                        with_nul(peer_key.answer("return_change_ok:1:1:1:0:0", peer_session,
                                                 req.counter, 0, 0, h.session)));
    auto answers = forwarded.get();
    ASSERT_EQ(answers.size(), 1u);
    CashChannelKey::Tagged t;
    ASSERT_TRUE(peer_key.check_answer(answers[0], nonce, &t));
    EXPECT_EQ(t.text, "return_change_ok:1:1:1:0:0");
    change_peer.send_to("127.0.0.1", 3001,
                        with_nul(peer_key.answer("return_change_ok:1:1:1:0:0", peer_session,
                                                 req.counter, 0, 0, h.session)));
    EXPECT_TRUE(apm_logged(
        "[M]: refused an answer: copy of a change answer already taken or reported"));

    // A later request answered after the cash machine gave up waiting.
    change_peer.clear();
    auto late = std::async(std::launch::async, [&] {
        return ask(kiosk, with_nul(peer_key.request("return_change:10", session, 2, 0)), 1);
    });
    ASSERT_TRUE(change_peer.wait_count(1, 5000ms));
    ASSERT_TRUE(peer_key.check_request(change_peer.received()[0].bytes, &req));
    auto gave_up = late.get();
    ASSERT_EQ(gave_up.size(), 1u);
    ASSERT_TRUE(peer_key.check_answer(gave_up[0], nonce, &t));
    EXPECT_EQ(t.text, "return_change_unknown");
    const std::string late_ok = with_nul(
        peer_key.answer("return_change_ok:0:1:0:0:0", peer_session, req.counter, 0, 0, h.session));
    for (int i = 0; i < 2; ++i) change_peer.send_to("127.0.0.1", 3001, late_ok);
    EXPECT_TRUE(
        apm_logged("[M]: ruva_process_shared_apm: late answer: return_change_ok:0:1:0:0:0\n"));
    velto_test::settle(600);
    const std::string all = log_text();
    std::size_t first = all.find("late answer: return_change_ok:0:1:0:0:0");
    EXPECT_EQ(all.find("late answer: return_change_ok:0:1:0:0:0", first + 1), std::string::npos)
        << "a copy of the late answer was reported twice";
    EXPECT_EQ(all.find("late answer: return_change_ok:1:1:1:0:0"), std::string::npos)
        << "a copy of the answer taken in time was reported as late";
}

#ifdef VELTO_CHECK
// velto-check channel against a real cash machine: each pairing of keys on the two
// boards gets its word, a rollover key is named as such, and the status exchange touches
// no device.
TEST_F(KeyedCashMachine, ChannelCheckNamesEachPairingOfKeys) {
    if (std::getenv("VELTO_TEST_EMULATED") != nullptr)
        GTEST_SKIP() << "velto-check runs natively only";
    struct Row {
        const char *cash_key;       // nullptr: the cash machine holds none
        const char *cash_rollover;  // "": none
        bool running;               // false: no cash machine at all
        const char *board_key;      // "": the checking board holds none
        const char *board_rollover;
        int status;
        const char *says;
    };
    const Row rows[] = {
        {kKey, "", true, kKey, "", 0, "OK"},
        {kKey, "", true, kKey, "", 0, "(its current key (VELTO_APM_KEY))"},
        {kKey, kOtherKey, true, kOtherKey, kKey, 0, "(its rollover key (VELTO_APM_KEY_ROLLOVER))"},
        {kOtherKey, "", true, kKey, "", 1,
         "key mismatch: the cash machine at 127.0.0.1:3001 holds a key"},
        {nullptr, "", true, kKey, "", 1,
         "no key: the cash machine at 127.0.0.1:3001 has no VELTO_APM_KEY"},
        {kKey, "", true, "", "", 1, "no key: this board has no VELTO_APM_KEY"},
        {nullptr, "", true, "", "", 3,
         "not authenticated: neither this board nor the cash machine"},
        {kKey, "", false, kKey, "", 1, "no answer: nothing listens on 127.0.0.1:3001"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.says));
        apm.reset();
        setenv("VELTO_APM_KEY_ROLLOVER", row.cash_rollover, 1);
        if (row.running) start(row.cash_key);
        coin.clear_received();
        int status = 0;
        std::string out =
            velto_test::run_program({"env", std::string("VELTO_APM_KEY=") + row.board_key,
                                     std::string("VELTO_APM_KEY_ROLLOVER=") + row.board_rollover,
                                     VELTO_CHECK, "--data-root", root.path(), "channel"},
                                    &status);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, row.status) << out;
        EXPECT_NE(out.find(row.says), std::string::npos) << out;
        EXPECT_EQ(out.find(kKey), std::string::npos);  // the key is never shown
        EXPECT_EQ(out.find(kOtherKey), std::string::npos);
        EXPECT_FALSE(coin.is_enabled());
        EXPECT_TRUE(coin.received().empty());  // the status exchange touches no device
    }
    // The cash machine without the key said why it served nothing.
    EXPECT_TRUE(
        apm_logged("ruva_process_shared_apm: refused a request: a request carries a "
                   "tag but this cash machine has no key"));
}
#endif

// ---------------------------------------------------------------------------
// Both real sides: the kiosk side in this process, the cash machine in a child.
// ---------------------------------------------------------------------------

class KeyedBoards : public KeyedCashMachine {
  protected:
    void SetUp() override {
        KeyedCashMachine::SetUp();
        unsetenv("VELTO_APM_HOST");
        ASSERT_EQ(init_udp(), 1);
    }
};

// A payment in a session; the technician's channel check runs in a session of its own
// (before, it drew from the cash commands' counter and could get the next cash command
// refused as out of order); a cash machine restart ends the session, and the kiosk side
// opens a new one and goes on without a failed command.
TEST_F(KeyedBoards, PaymentChannelCheckAndRestart) {
    start();
    EXPECT_EQ(ruva_enable_payment(), 0);
    EXPECT_TRUE(coin.is_enabled());
    coin.insert(10);
    velto_test::settle(100);
    EXPECT_EQ(ruva_paid_dollar(), 10);

    char detail[256] = "";
    EXPECT_EQ(ruva_check_apm_channel(detail, sizeof detail), VELTO_CHANNEL_OK) << detail;
    coin.insert(5);
    velto_test::settle(100);
    EXPECT_EQ(ruva_paid_dollar(), 5);

    apm.reset();
    start();
    coin.insert(1);  // the acceptor stays as it was: the restart does not touch it
    EXPECT_EQ(ruva_disable_payment(), 0);
    EXPECT_TRUE(velto_test::logged(
        "[M]: send_apm_disable_payment: the cash machine does not know the session: a new "
        "one\n"));
    EXPECT_FALSE(coin.is_enabled());
    int total = 0;
    for (int v = ruva_paid_dollar(), i = 0; v != 0 && i < 5; v = ruva_paid_dollar(), ++i)
        total += v;
    EXPECT_EQ(total, 1);
}

// Change through the cash machine and its change peer: the number of payouts the host
// is told of equals the number that happened. A peer slower than the cash machine's wait
// (2.5 s, 10 s) gives "outcome unknown" (-2), never "nothing paid"; its coins are then
// in the late answer the cash machine reports to the PMS. Before, the first case answered
// -1 while the coins came out, and the host's retry paid a second time.
// With the key, too, a normal payment's trailing answers (matched to their request by
// its number) are not late.
TEST_F(KeyedBoards, NormalPaymentLogsNoLateAnswer) {
    velto_sim::BillAcceptorSim bill;
    apm.reset(new ApmRoleProcess({bill.path(), coin.path(), false, nullptr}));
    ASSERT_TRUE(apm->ready());
    EXPECT_EQ(velto_test::late_lines_of_a_normal_payment(bill, coin), std::vector<std::string>{});
    EXPECT_TRUE(
        velto_test::logged("[M]: send_apm_paid_dollar: trailing answer: enable_payment_ok\n"));
    apm.reset();
}

TEST_F(KeyedBoards, ChangeOutcomesMatchThePayouts) {
    velto_sim::ChangePeerSim peer("127.0.0.1", 0, kKey);
    velto_sim::PmsListener pms(velto_sim::PmsListener::kApmRolePort);
    setenv("VELTO_APM_CHANGE_HOST", ("127.0.0.1:" + std::to_string(peer.port())).c_str(), 1);
    start();
    struct Row {
        std::chrono::milliseconds delay;
        int result;
    };
    const Row rows[] = {{50ms, 0}, {2500ms, VELTO_CHANGE_UNKNOWN}, {10000ms, VELTO_CHANGE_UNKNOWN}};
    int told = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.delay.count());
        peer.answer_next_after(row.delay);
        int c[5] = {-1, -1, -1, -1, -1};
        EXPECT_EQ(ruva_return_change(66, &c[0], &c[1], &c[2], &c[3], &c[4]), row.result);
        if (row.result == 0) told += c[0] + c[1] + c[2] + c[3];
    }
    // Every late answer reaches the PMS once.
    auto late_coins = [&] {
        int coins = 0;
        for (const auto &r : pms.reports()) {
            int a = 0, b = 0, x = 0, d = 0;
            const std::size_t at = r.find("apm_late_answer: return_change_ok:");
            if (at != std::string::npos &&
                std::sscanf(r.c_str() + at, "apm_late_answer: return_change_ok:%d:%d:%d:%d", &a, &b,
                            &x, &d) == 4)
                coins += a + b + x + d;
        }
        return coins;
    };
    EXPECT_TRUE(velto_test::wait_until([&] { return late_coins() == 2 * 4; }, 12000ms));
    EXPECT_EQ(peer.requests(), 3);
    EXPECT_EQ(peer.coins_paid(), told + late_coins());  // 66 = 50 + 10 + 5 + 1: 4 coins each
    EXPECT_EQ(told, 4);
    EXPECT_TRUE(velto_test::logged("ruva_return_change: outcome unknown, changes=66\n"));
}

// The kiosk application dies after the cash machine answered an amount and before it took
// it (played here: a kiosk process that opened a session, polled and died without
// acknowledging). Its record names the session; the next process's handshake names it,
// and the cash machine reports the amount that never reached the kiosk to the PMS.
TEST_F(KeyedCashMachine, AmountTheDeadKioskNeverTookIsReported) {
    velto_sim::PmsListener pms(velto_sim::PmsListener::kApmRolePort);
    start();
    const std::string session = open_session(kiosk);
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(ask(kiosk, with_nul(peer_key.request("enable_payment", session, 1, 0)), 1).size(),
              1u);
    coin.insert(50);
    velto_test::settle(100);
    EXPECT_EQ(ask(kiosk, with_nul(peer_key.request("paid_dollar", session, 2, 0)), 2).size(), 2u);
    // The dead process's record, as it left it: its session, nothing taken in it.
    (void)mkdir(root.file("cash").c_str(), 0700);
    std::ofstream(root.file("cash/kept-money")) << "session " << session << " 00000000\n";

    unsetenv("VELTO_APM_HOST");
    ASSERT_EQ(init_udp(), 1);
    EXPECT_EQ(ruva_disable_payment(), 0);
    EXPECT_TRUE(velto_test::wait_until(
        [&] {
            for (const auto &r : pms.reports())
                if (r.find("'messages':'apm_undelivered_money: amount=50'") != std::string::npos)
                    return true;
            return false;
        },
        3000ms));
    // Reported, never credited to the new process.
    EXPECT_EQ(ruva_paid_dollar(), 0);
}

// The key's bytes live in a page that core dumps leave out (VmFlags "dd"): a crash
// report of the kiosk or the cash machine never carries the cash channel's key.
TEST(ChannelKeyMemory, KeyBytesAreInAPageLeftOutOfCoreDumps) {
    if (std::getenv("VELTO_TEST_EMULATED") != nullptr)
        GTEST_SKIP() << "the emulator's process has its own memory map";
    char detail[64];
    (void)ruva_check_apm_channel(detail, sizeof detail);  // reads the settings, key and all
    std::string key_bytes;
    for (int i = 0; i < 32; ++i)
        key_bytes += static_cast<char>(std::stoi(std::string(kKey).substr(2 * i, 2), nullptr, 16));
    std::ifstream smaps("/proc/self/smaps");
    int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(mem, 0);
    std::string line;
    unsigned long lo = 0, hi = 0;
    int found = 0;
    while (std::getline(smaps, line)) {
        unsigned long a = 0, b = 0;
        // A mapping's first line: "<start>-<end> perms ...", hex addresses.
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
            std::sscanf(line.c_str(), "%lx-%lx", &a, &b) == 2) {
            lo = a;
            hi = b;
            continue;
        }
        if (line.rfind("VmFlags:", 0) != 0 || line.find(" dd") == std::string::npos) continue;
        if (hi - lo > (1u << 20)) continue;  // a key page is small
        std::string content(hi - lo, '\0');
        if (pread(mem, &content[0], content.size(), static_cast<off_t>(lo)) !=
            static_cast<ssize_t>(content.size()))
            continue;
        if (content.find(key_bytes) != std::string::npos) ++found;
    }
    close(mem);
    EXPECT_EQ(found, 1);
}

// ---------------------------------------------------------------------------
// The kiosk side with the key, against a cash machine played on 127.0.0.1:3001.
// ---------------------------------------------------------------------------

class KeyedKiosk : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("VELTO_APM_HOST");
        ASSERT_EQ(init_udp(), 1);
    }

    // Waits for the next datagram from the kiosk side.
    std::string next() {
        if (!apm.wait_count(seen + 1, 3000ms)) return "";
        return apm.received()[seen++].bytes;
    }

    // Serves the kiosk side's handshake (the next datagram) with a session of its own.
    void serve_handshake() {
        CashChannelKey::Tagged h;
        ASSERT_TRUE(key.check_handshake(next(), &h));
        nonce = h.session;
        session = CashChannelKey::random_id();
        answer("session_ok", 0, 0, 0);
    }

    // Waits for the next request and checks it.
    CashChannelKey::Tagged next_request() {
        CashChannelKey::Tagged t;
        const std::string d = next();
        EXPECT_TRUE(key.check_request(d, &t)) << d;
        return t;
    }

    void answer(const std::string &text, std::uint32_t counter, unsigned index, std::uint32_t seq) {
        apm.send_to("127.0.0.1", 2001,
                    with_nul(key.answer(text, session, counter, index, seq, nonce)));
    }
    void send_raw(const std::string &bytes) { apm.send_to("127.0.0.1", 2001, bytes); }

    velto_sim::ApmPeer apm;
    CashChannelKey key{kKey};
    std::size_t seen = 0;
    std::string nonce, session;
};

// Requests go in a session opened by a handshake; their tags verify with openssl.
TEST_F(KeyedKiosk, RequestsGoInASessionAndVerifyWithOpenssl) {
    auto r = std::async(std::launch::async, [] { return send_apm_enable_payment(); });
    const std::string h = next();
    CashChannelKey::Tagged ht;
    ASSERT_TRUE(key.check_handshake(h, &ht)) << h;
    EXPECT_EQ(mac_of(h),
              openssl_mac(kKey, "Hsession\n" + ht.session + "\n" + ht.prev_session + "\n00000000"));
    nonce = ht.session;
    session = CashChannelKey::random_id();
    answer("session_ok", 0, 0, 0);
    const std::string d = next();
    CashChannelKey::Tagged t;
    ASSERT_TRUE(key.check_request(d, &t)) << d;
    EXPECT_EQ(t.text, "enable_payment");
    EXPECT_EQ(t.session, session);
    EXPECT_EQ(t.counter, 1u);
    EXPECT_EQ(mac_of(d), openssl_mac(kKey, "Renable_payment\n" + session + "\n00000001\n00000000"));
    answer("enable_payment_ok", 1, 0, 0);
    EXPECT_EQ(r.get(), 0);
}

// Each amount is taken exactly once whatever the loss, order or duplication of the
// cash machine's answers: the kiosk side takes them in their numbers' order and
// acknowledges what it took. Before, the second of two swapped answers of one poll was
// refused as a replay (NT$50 of NT$150 credited).
TEST_F(KeyedKiosk, EachAmountIsTakenOnceWhateverTheOrder) {
    struct Answer {
        const char *text;
        std::uint32_t seq;
    };
    struct Row {
        const char *name;
        std::vector<Answer> first;   // to the first paid-dollar request
        std::vector<Answer> second;  // to the next one (the cash machine answers again
                                     // what was not acknowledged)
        int credited;
    };
    const Row rows[] = {
        {"in order", {{"100", 1}, {"50", 2}, {"0", 0}}, {{"0", 0}}, 150},
        {"swapped", {{"50", 2}, {"100", 1}, {"0", 0}}, {{"0", 0}}, 150},
        {"duplicated", {{"100", 1}, {"100", 1}, {"50", 2}, {"50", 2}, {"0", 0}}, {{"0", 0}}, 150},
        {"first lost, sent again", {{"50", 2}, {"0", 0}}, {{"100", 1}, {"50", 2}, {"0", 0}}, 150},
        {"all lost, sent again", {}, {{"100", 1}, {"50", 2}, {"0", 0}}, 150},
    };
    // One session for every row: each row's amounts are numbered after the previous row's.
    std::uint32_t base = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int credited = 0;
        // Poll until the customer's money is all in or three polls brought nothing.
        auto poll = [&](std::function<void(const CashChannelKey::Tagged &)> serve) {
            auto r = std::async(std::launch::async, [] { return send_apm_paid_dollar(); });
            if (session.empty()) serve_handshake();
            serve(next_request());
            return r.get();
        };
        std::uint32_t last_ack = 0;
        int v = poll([&](const CashChannelKey::Tagged &t) {
            unsigned i = 0;
            for (const Answer &a : row.first)
                answer(a.text, t.counter, i++, a.seq != 0 ? base + a.seq : 0);
        });
        credited += v;
        v = poll([&](const CashChannelKey::Tagged &t) {
            last_ack = t.ack;
            unsigned i = 0;
            for (const Answer &a : row.second) {
                if (a.seq != 0 && base + a.seq <= t.ack) continue;  // acknowledged: not again
                answer(a.text, t.counter, i++, a.seq != 0 ? base + a.seq : 0);
            }
        });
        credited += v;
        for (int i = 0; i < 3; ++i) {
            v = poll([&](const CashChannelKey::Tagged &t) {
                last_ack = t.ack;
                answer("0", t.counter, 0, 0);
            });
            credited += v;
        }
        EXPECT_EQ(credited, row.credited);
        EXPECT_EQ(last_ack, base + 2);  // both amounts acknowledged
        base += 2;
    }
}

// The cash machine no longer knows the session (it restarted): it answers
// "session_unknown" for the waiting request, which was therefore not served; the kiosk
// side opens a new session and sends the request once more in it. A session_unknown
// for another request, or without a valid tag, is ignored.
TEST_F(KeyedKiosk, UnknownSessionOpensANewOneAndSendsOnce) {
    auto r = std::async(std::launch::async, [] { return send_apm_enable_payment(); });
    serve_handshake();
    auto t = next_request();
    // Forged (another key) and for another request: ignored.
    CashChannelKey other(kOtherKey);
    send_raw(with_nul(other.answer("session_unknown", session, t.counter, 0, 0, "")));
    send_raw(with_nul(key.answer("session_unknown", session, t.counter + 1, 0, 0, "")));
    send_raw(with_nul(key.answer("session_unknown", session, t.counter, 0, 0, "")));
    const std::string old_session = session;
    serve_handshake();
    auto again = next_request();
    EXPECT_EQ(again.text, "enable_payment");
    EXPECT_NE(again.session, old_session);
    EXPECT_EQ(again.counter, 1u);
    // Told again: given up, never a third send.
    send_raw(with_nul(key.answer("session_unknown", session, again.counter, 0, 0, "")));
    EXPECT_EQ(r.get(), -1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(apm.count(), seen);
}

// A copy of a change answer the kiosk side took (replayed, or duplicated on the way) that
// comes after its exchange is no late answer: its coins were told to the host, and a
// report would count them twice at the PMS. However old the copy: here the first of 20
// answers taken, replayed after the last.
TEST_F(KeyedKiosk, ACopyOfATakenChangeAnswerIsNotReportedLate) {
    std::uint32_t first = 0;
    for (int i = 0; i < 20; ++i) {
        int c[5] = {0, 0, 0, 0, 0};
        auto r = std::async(std::launch::async, [&] {
            return send_apm_return_change(65, &c[0], &c[1], &c[2], &c[3], &c[4]);
        });
        if (i == 0) serve_handshake();
        auto q = next_request();
        if (i == 0) first = q.counter;
        answer("return_change_ok:1:1:1:0:0", q.counter, 0, 0);
        ASSERT_EQ(r.get(), 0);
    }
    answer("return_change_ok:1:1:1:0:0", first, 0, 0);  // the copy, long after
    auto next_exchange = std::async(std::launch::async, [] { return send_apm_enable_payment(); });
    auto e = next_request();  // sent after the waiting copy was read
    answer("enable_payment_ok", e.counter, 0, 0);
    EXPECT_EQ(next_exchange.get(), 0);
    auto logged_part = [](const std::string &part) {
        for (const std::string &m : velto_test::log_messages())
            if (m.find(part) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(logged_part(
        "[M]: refused an answer: copy of a change answer already taken or reported"));
    EXPECT_FALSE(logged_part("late answer: return_change_ok"));
    for (const auto &d : apm.received())
        EXPECT_EQ(d.text().find("apm_late_answer"), std::string::npos) << d.text();
}

// Only an answer bound to the waiting request in this session decides it.
TEST_F(KeyedKiosk, OnlyTheAnswerBoundToTheWaitingRequestIsTaken) {
    auto r = std::async(std::launch::async, [] { return send_apm_enable_payment(); });
    serve_handshake();
    auto first = next_request();
    answer("enable_payment_ok", first.counter, 0, 0);
    EXPECT_EQ(r.get(), 0);

    CashChannelKey other(kOtherKey);
    struct Row {
        const char *name;
        std::function<std::string(std::uint32_t now)> make;
        const char *log;  // "" when it is not a refusal
    };
    const Row rows[] = {
        {"untagged answer", [](std::uint32_t) { return with_nul("enable_payment_ok$"); },
         "the cash machine sent no tag: set VELTO_APM_KEY on both boards"},
        {"wrong key",
         [&](std::uint32_t now) {
             return with_nul(other.answer("enable_payment_ok", session, now, 0, 0, nonce));
         },
         "tag does not verify (wrong key or altered)"},
        {"bound to another handshake",
         [&](std::uint32_t now) {
             return with_nul(key.answer("enable_payment_ok", session, now, 0, 0, kZeros));
         },
         "tag does not verify (wrong key or altered)"},
        {"another session",
         [&](std::uint32_t now) {
             return with_nul(key.answer("enable_payment_ok", kZeros, now, 0, 0, nonce));
         },
         "answer for another session"},
        {"a request never sent",
         [&](std::uint32_t now) {
             return with_nul(key.answer("enable_payment_ok", session, now + 1, 0, 0, nonce));
         },
         "answer to a request never sent"},
        {"the previous request's answer (late)",
         [&](std::uint32_t now) {
             return with_nul(key.answer("enable_payment_ok", session, now - 1, 0, 0, nonce));
         },
         ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto res = std::async(std::launch::async, [] { return send_apm_enable_payment(); });
        auto q = next_request();
        send_raw(row.make(q.counter));
        EXPECT_EQ(res.get(), -1);
        if (row.log[0] != '\0') {
            EXPECT_TRUE(velto_test::logged("[M]: refused an answer: " + std::string(row.log) +
                                           " (0 more since the last line)\n"));
        }
    }
    auto paid = std::async(std::launch::async, [] { return send_apm_paid_dollar(); });
    auto q = next_request();
    answer("100", q.counter, 0, 1);
    EXPECT_EQ(paid.get(), 100);
}

}  // namespace
