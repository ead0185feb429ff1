// The authenticated cash channel (VELTO_APM_KEY): tags checked against the openssl
// command line, the cash machine's refusals (real cash machine in a child process, the
// kiosk played by a UDP peer that computes tags with its own implementation of the
// format), and the kiosk side's refusal of replayed, late and untagged answers.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "apm_role.h"
#include "cash_support.h"
#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/apm_peer.h"
#include "velto_sim/cash_channel_key.h"
#include "velto_sim/coin_acceptor.h"
#include "velto_sim/udp_peer.h"

namespace {

using namespace std::chrono_literals;
using velto_sim::CoinAcceptorSim;
using velto_sim::UdpPeer;
using velto_test::ApmRoleProcess;

constexpr char kKey[] = "00112233445566778899aabbccddeeff0123456789abcdef0fedcba987654321";
constexpr char kOtherKey[] = "ffeeddccbbaa99887766554433221100fedcba98765432100123456789abcdef";

// The kiosk side of this test program runs with the key: set before anything reads the
// settings. Cash machines started by the tests inherit it unless a test says otherwise.
// (A cash machine started from this program keeps the environment it was given.)
const bool key_set = [] {
    if (std::getenv(velto_test::kApmRoleEnv) == nullptr) setenv("VELTO_APM_KEY", kKey, 1);
    return true;
}();

// ---------------------------------------------------------------------------
// The tag format, written from the README: an implementation of its own.
// ---------------------------------------------------------------------------

std::string mac16(const std::string &key_hex, const std::string &msg) {
    unsigned char key[32];
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<unsigned char>(std::stoi(key_hex.substr(2 * i, 2), nullptr, 16));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key, 32, reinterpret_cast<const unsigned char *>(msg.data()), msg.size(), md,
         &n);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return hex;
}

std::string hex8(unsigned v) {
    char b[9];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// "<text>$k1;<boot>;<counter>;<mac>" and its NUL.
std::string tagged_request(const std::string &text, const std::string &boot, unsigned counter,
                           const std::string &key = kKey) {
    const std::string field = hex8(counter);
    return text + "$k1;" + boot + ";" + field + ";" +
           mac16(key, "R" + text + "\n" + boot + "\n" + field) + std::string(1, '\0');
}

std::string tagged_answer(const std::string &text, const std::string &boot, unsigned counter,
                          unsigned index, const std::string &requester,
                          const std::string &key = kKey) {
    char field[16];
    std::snprintf(field, sizeof field, "%08x.%x", counter, index);
    return text + "$k1;" + boot + ";" + field + ";" +
           mac16(key, "A" + text + "\n" + boot + "\n" + field + "\n" + requester) +
           std::string(1, '\0');
}

// The parts of a tag: {text, boot id, counter field, mac}; empty when it is no tag.
std::vector<std::string> split_tagged(const std::string &datagram) {
    std::string d = datagram;
    if (!d.empty() && d.back() == '\0') d.pop_back();
    std::size_t dollar = d.find('$');
    if (dollar == std::string::npos || d.compare(dollar + 1, 3, "k1;") != 0) return {};
    std::vector<std::string> parts{d.substr(0, dollar)};
    std::size_t p = dollar + 4;
    for (int i = 0; i < 2; ++i) {
        std::size_t semi = d.find(';', p);
        if (semi == std::string::npos) return {};
        parts.push_back(d.substr(p, semi - p));
        p = semi + 1;
    }
    parts.push_back(d.substr(p));
    return parts;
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

// ---------------------------------------------------------------------------
// The cash machine with the key, commanded by a UDP peer playing the kiosk.
// ---------------------------------------------------------------------------

class KeyedCashMachine : public velto_test::DataRootTest {
  protected:
    void SetUp() override { unsetenv("VELTO_APM_CHANGE_HOST"); }
    void TearDown() override { setenv("VELTO_APM_KEY", kKey, 1); }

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

    bool apm_logged(const std::string &message) {
        std::string all;
        velto_test::wait_until(
            [&] {
                all.clear();
                for (const auto &f : root.list("log")) all += root.read("log/" + f);
                return all.find("]: " + message) != std::string::npos;
            },
            3000ms);
        return all.find("]: " + message) != std::string::npos;
    }

    CoinAcceptorSim coin;
    UdpPeer kiosk{"127.0.0.1", 0};
    std::unique_ptr<ApmRoleProcess> apm;
};

const std::string kBoot = "0123456789abcdef";

std::string refusal(const std::string &what) {
    return "ruva_process_shared_apm: refused a request: " + what +
           " (0 more since the last line)\n";
}

TEST_F(KeyedCashMachine, TaggedRequestIsServedAndItsAnswerVerifiesWithOpenssl) {
    start();
    auto answers = ask(kiosk, tagged_request("enable_payment", kBoot, 1), 1);
    ASSERT_EQ(answers.size(), 1u);
    auto parts = split_tagged(answers[0]);
    ASSERT_EQ(parts.size(), 4u) << answers[0];
    EXPECT_EQ(parts[0], "enable_payment_ok");  // the text before "$" is unchanged
    EXPECT_EQ(parts[2], "00000001.0");
    EXPECT_EQ(parts[3],
              openssl_mac(kKey, "Aenable_payment_ok\n" + parts[1] + "\n00000001.0\n" + kBoot));
    EXPECT_TRUE(coin.is_enabled());

    // Every answer of one request is numbered in the order it is sent.
    coin.insert(10);
    velto_test::settle(100);
    answers = ask(kiosk, tagged_request("paid_dollar", kBoot, 2), 2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], tagged_answer("10", parts[1], 2, 0, kBoot));
    EXPECT_EQ(answers[1], tagged_answer("0", parts[1], 2, 1, kBoot));
}

// Each refused request: nothing answered, the coin acceptor never enabled, the reason
// logged. Every row runs against a cash machine of its own.
TEST_F(KeyedCashMachine, RefusedRequestsTouchNoDeviceAndGetNoAnswer) {
    const std::string good = tagged_request("enable_payment", kBoot, 1);
    const std::string disable = tagged_request("disable_payment", kBoot, 1);
    std::string truncated = good.substr(0, good.size() - 6) + std::string(1, '\0');
    std::string overlong = good.substr(0, good.size() - 1) + std::string(60, 'x');
    struct Row {
        const char *name;
        const char *cash_machine_key;
        std::string peer_address;
        std::string bytes;
        std::string log;
    };
    const Row rows[] = {
        {"untagged, even from the kiosk's address", kKey, "127.0.0.1",
         std::string("enable_payment$") + '\0',
         "the kiosk sent no tag: set VELTO_APM_KEY on both boards"},
        {"wrong key", kKey, "127.0.0.1", tagged_request("enable_payment", kBoot, 1, kOtherKey),
         "tag does not verify (wrong key or altered)"},
        {"text altered", kKey, "127.0.0.1", "enable_payment" + disable.substr(disable.find('$')),
         "tag does not verify (wrong key or altered)"},
        {"truncated tag", kKey, "127.0.0.1", truncated, "malformed tag"},
        {"over-long datagram", kKey, "127.0.0.1", overlong, "malformed tag"},
        {"tag but no key on the cash machine", nullptr, "127.0.0.1", good,
         "a request carries a tag but this cash machine has no key: set VELTO_APM_KEY on both "
         "boards"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        start(r.cash_machine_key);
        UdpPeer peer{r.peer_address, 0};
        EXPECT_TRUE(ask(peer, r.bytes, 0).empty());
        EXPECT_FALSE(coin.is_enabled());
        EXPECT_TRUE(apm_logged(refusal(r.log)));
        apm.reset();
    }
}

// A captured request replayed: refused while the cash machine runs and after it
// restarts (the highest counter per kiosk process is kept under the data root).
TEST_F(KeyedCashMachine, ReplayedRequestsAreRefusedAcrossRestarts) {
    start();
    const std::string disable1 = tagged_request("disable_payment", kBoot, 1);
    EXPECT_EQ(ask(kiosk, disable1, 1).size(), 1u);
    EXPECT_TRUE(ask(kiosk, disable1, 0).empty());
    EXPECT_TRUE(
        apm_logged(refusal("replayed or out of order (counter not above the last one taken)")));

    const std::string enable5 = tagged_request("enable_payment", kBoot, 5);
    EXPECT_EQ(ask(kiosk, enable5, 1).size(), 1u);
    EXPECT_EQ(ask(kiosk, tagged_request("disable_payment", kBoot, 6), 1).size(), 1u);
    EXPECT_FALSE(coin.is_enabled());
    apm.reset();

    start();
    EXPECT_TRUE(ask(kiosk, enable5, 0).empty());
    EXPECT_FALSE(coin.is_enabled());
    EXPECT_TRUE(
        apm_logged(refusal("replayed or out of order (counter not above the last one taken)")));
    // The same kiosk process goes on with its next counter; another one starts afresh.
    EXPECT_EQ(ask(kiosk, tagged_request("disable_payment", kBoot, 7), 1).size(), 1u);
    EXPECT_EQ(ask(kiosk, tagged_request("disable_payment", "fedcba9876543210", 1), 1).size(), 1u);
    EXPECT_NE(root.read("apm/request-counters").find(kBoot + " 00000007\n"), std::string::npos);
}

// A request whose counter cannot be recorded (here the record's folder cannot be made,
// as on a full or read-only disk) is not served: after a restart its replay could not
// be told apart.
TEST_F(KeyedCashMachine, UnrecordableCounterIsNotServed) {
    std::ofstream(root.file("apm")) << "not a folder\n";
    start();
    EXPECT_TRUE(ask(kiosk, tagged_request("enable_payment", kBoot, 1), 0).empty());
    EXPECT_FALSE(coin.is_enabled());
    EXPECT_TRUE(apm_logged(refusal("its counter could not be recorded under the data root")));
}

// A malformed key ends the cash machine as any bad setting does, without showing it.
TEST_F(KeyedCashMachine, MalformedKeyEndsTheCashMachineWithoutShowingIt) {
    const std::string bad = std::string(kKey).substr(0, 63) + "g";
    start(bad.c_str());
    EXPECT_EQ(apm->wait_exit(5000ms), 255);
    EXPECT_TRUE(
        apm_logged("ruva_process_shared_apm: VELTO_APM_KEY is not 64 hexadecimal digits "
                   "(value not shown)\n"));
    std::string all;
    for (const auto &f : root.list("log")) all += root.read("log/" + f);
    EXPECT_EQ(all.find(bad.substr(0, 20)), std::string::npos);
}

// The cash machine's change forwarding with the key: the change peer (played with the
// simulator's own implementation of the tags) gets a tagged request; its answer is
// passed on tagged for the kiosk. Afterwards, at an idle cash machine, a replay of that
// answer is refused and reported nowhere, while a genuinely late answer to a later
// request is reported to the PMS once, and its replay refused.
TEST_F(KeyedCashMachine, ChangeForwardingIsTaggedAndItsRepliesCannotBeReplayed) {
    UdpPeer change_peer{"127.0.0.1", 0};
    setenv("VELTO_APM_CHANGE_HOST", ("127.0.0.1:" + std::to_string(change_peer.port())).c_str(), 1);
    start();
    velto_sim::CashChannelKey peer_key(kKey);
    ASSERT_TRUE(peer_key.valid());

    auto forwarded = std::async(std::launch::async, [&] {
        return ask(kiosk, tagged_request("return_change:65", kBoot, 1), 1);
    });
    ASSERT_TRUE(change_peer.wait_count(1, 5000ms));
    velto_sim::CashChannelKey::Tagged req;
    ASSERT_TRUE(peer_key.check_request(change_peer.received()[0].bytes, &req));
    EXPECT_EQ(req.text, "return_change:65");
    const std::string ok = peer_key.answer("return_change_ok:1:1:1:0:0", req.boot, req.counter, 0);
    change_peer.send_text_to("127.0.0.1", 3001, ok);
    auto answers = forwarded.get();
    ASSERT_EQ(answers.size(), 1u);
    auto parts = split_tagged(answers[0]);
    ASSERT_EQ(parts.size(), 4u) << answers[0];
    EXPECT_EQ(parts[0], "return_change_ok:1:1:1:0:0");
    EXPECT_EQ(parts[2], "00000001.0");

    // The same answer again, at an idle cash machine: a replay.
    change_peer.send_text_to("127.0.0.1", 3001, ok);
    EXPECT_TRUE(apm_logged("[M]: refused an answer: replayed answer"));

    // A later request answered after the cash machine gave up waiting: late, reported.
    change_peer.clear();
    auto late = std::async(std::launch::async, [&] {
        return ask(kiosk, tagged_request("return_change:10", kBoot, 2), 1);
    });
    ASSERT_TRUE(change_peer.wait_count(1, 5000ms));
    ASSERT_TRUE(peer_key.check_request(change_peer.received()[0].bytes, &req));
    auto gave_up = late.get();
    ASSERT_EQ(gave_up.size(), 1u);
    EXPECT_EQ(split_tagged(gave_up[0])[0], "return_change_err");
    const std::string late_ok =
        peer_key.answer("return_change_ok:0:1:0:0:0", req.boot, req.counter, 0);
    change_peer.send_text_to("127.0.0.1", 3001, late_ok);
    EXPECT_TRUE(
        apm_logged("[M]: ruva_process_shared_apm: late answer: return_change_ok:0:1:0:0:0\n"));
    change_peer.send_text_to("127.0.0.1", 3001, late_ok);
    velto_test::settle(600);
    std::string all;
    for (const auto &f : root.list("log")) all += root.read("log/" + f);
    std::size_t first = all.find("late answer: return_change_ok:0:1:0:0:0");
    EXPECT_EQ(all.find("late answer: return_change_ok:0:1:0:0:0", first + 1), std::string::npos)
        << "a replayed late answer was reported twice";
    EXPECT_EQ(all.find("late answer: return_change_ok:1:1:1:0:0"), std::string::npos);
}

#ifdef VELTO_CHECK
// velto-check channel against a real cash machine: each pairing of keys on the two
// boards gets its word, and the status exchange touches no device.
TEST_F(KeyedCashMachine, ChannelCheckNamesEachPairingOfKeys) {
    if (std::getenv("VELTO_TEST_EMULATED") != nullptr)
        GTEST_SKIP() << "velto-check runs natively only";
    struct Row {
        const char *cash_key;   // nullptr: the cash machine holds none
        bool running;           // false: no cash machine at all
        const char *board_key;  // "": the checking board holds none
        int status;
        const char *says;
    };
    const Row rows[] = {
        {kKey, true, kKey, 0, "OK"},
        {kOtherKey, true, kKey, 1, "key mismatch: the cash machine at 127.0.0.1:3001 holds a key"},
        {nullptr, true, kKey, 1, "no key: the cash machine at 127.0.0.1:3001 has no VELTO_APM_KEY"},
        {kKey, true, "", 1, "no key: this board has no VELTO_APM_KEY"},
        {nullptr, true, "", 1, "no key: neither this board nor the cash machine"},
        {kKey, false, kKey, 1, "no answer: nothing listens on 127.0.0.1:3001"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.cash_key == nullptr ? "no key" : row.cash_key) + " / " +
                     row.board_key);
        apm.reset();
        if (row.running) start(row.cash_key);
        coin.clear_received();
        int status = 0;
        std::string out =
            velto_test::run_program({"env", std::string("VELTO_APM_KEY=") + row.board_key,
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
// The kiosk side with the key, against a cash machine played on 127.0.0.1:3001.
// ---------------------------------------------------------------------------

class KeyedKiosk : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("VELTO_APM_HOST");
        ASSERT_EQ(init_udp(), 1);
    }

    // Waits for the next request and returns its parts (text, boot id, counter, mac).
    std::vector<std::string> next_request() {
        if (!apm.wait_count(seen + 1, 3000ms)) return {};
        auto got = apm.received();
        return split_tagged(got[seen++].bytes);
    }

    void answer(const std::string &bytes) { apm.send_to("127.0.0.1", 2001, bytes); }

    velto_sim::ApmPeer apm;
    std::size_t seen = 0;
    const std::string cash_boot = "a1b2c3d4e5f60718";
};

TEST_F(KeyedKiosk, RequestsCarryATagThatVerifiesWithOpenssl) {
    auto r = std::async(std::launch::async, [] { return send_apm_enable_payment(); });
    auto req = next_request();
    ASSERT_EQ(req.size(), 4u);
    EXPECT_EQ(req[0], "enable_payment");
    EXPECT_EQ(req[3], openssl_mac(kKey, "Renable_payment\n" + req[1] + "\n" + req[2]));
    EXPECT_EQ(req[2].size(), 8u);
    answer(
        tagged_answer("enable_payment_ok", cash_boot, std::stoul(req[2], nullptr, 16), 0, req[1]));
    EXPECT_EQ(r.get(), 0);

    // A request too long to carry its tag is not sent.
    int c[5];
    EXPECT_EQ(
        send_apm_return_change_http(2147483647, 2147483647, &c[0], &c[1], &c[2], &c[3], &c[4]), 0);
    EXPECT_TRUE(velto_test::logged(
        "[M]: send_apm_return_change_http: request too long to carry its tag, not sent\n"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(apm.count(), seen);
}

// Money answered late for the previous paid-dollar request, arriving while the next one
// waits: that call returns it (after its own "0"), so the customer still paying gets it
// instead of seeing it reported as late money at the next payment.
TEST_F(KeyedKiosk, LateMoneyDuringAPollIsReturnedByThatPoll) {
    auto first = std::async(std::launch::async, [] { return send_apm_paid_dollar(); });
    auto q1 = next_request();
    ASSERT_EQ(q1.size(), 4u);
    EXPECT_EQ(first.get(), 0);  // the cash machine was slow: nothing within the wait
    const unsigned c1 = std::stoul(q1[2], nullptr, 16);

    auto second = std::async(std::launch::async, [] { return send_apm_paid_dollar(); });
    auto q2 = next_request();
    ASSERT_EQ(q2.size(), 4u);
    const unsigned c2 = std::stoul(q2[2], nullptr, 16);
    answer(tagged_answer("50", cash_boot, c1, 0, q1[1]));  // the first request's answer
    std::this_thread::sleep_for(100ms);
    answer(tagged_answer("0", cash_boot, c2, 0, q2[1]));
    EXPECT_EQ(second.get(), 50);
    EXPECT_TRUE(velto_test::logged("[M]: send_apm_paid_dollar: kept NT$50 handed out\n"));
}

TEST_F(KeyedKiosk, OnlyTheAnswerBoundToTheWaitingRequestIsTaken) {
    // enable 0: taken with the right counter and mac.
    auto r = std::async(std::launch::async, [] { return send_apm_enable_payment(); });
    auto req = next_request();
    ASSERT_EQ(req.size(), 4u);
    const unsigned first = std::stoul(req[2], nullptr, 16);
    const std::string boot = req[1];
    const std::string ok1 = tagged_answer("enable_payment_ok", cash_boot, first, 0, boot);
    answer(ok1);
    EXPECT_EQ(r.get(), 0);

    struct Row {
        const char *name;
        std::string (*make)(const std::string &cash_boot, const std::string &boot, unsigned prev,
                            unsigned now);
        const char *log;
    };
    const Row rows[] = {
        {"replayed answer",
         [](const std::string &cb, const std::string &b, unsigned prev, unsigned) {
             return tagged_answer("enable_payment_ok", cb, prev, 0, b);
         },
         "replayed answer"},
        {"untagged answer",
         [](const std::string &, const std::string &, unsigned, unsigned) {
             return std::string("enable_payment_ok$") + '\0';
         },
         "the cash machine sent no tag: set VELTO_APM_KEY on both boards"},
        {"wrong key",
         [](const std::string &cb, const std::string &b, unsigned, unsigned now) {
             return tagged_answer("enable_payment_ok", cb, now, 0, b, kOtherKey);
         },
         "tag does not verify (wrong key or altered)"},
        {"answer for another kiosk process",
         [](const std::string &cb, const std::string &, unsigned, unsigned now) {
             return tagged_answer("enable_payment_ok", cb, now, 0, "0000000000000000");
         },
         "tag does not verify (wrong key or altered)"},
    };
    unsigned prev = first;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto res = std::async(std::launch::async, [] { return send_apm_enable_payment(); });
        auto q = next_request();
        ASSERT_EQ(q.size(), 4u);
        const unsigned now = std::stoul(q[2], nullptr, 16);
        EXPECT_EQ(now, prev + 1);
        answer(row.make(cash_boot, boot, first, now));
        EXPECT_EQ(res.get(), -1);
        EXPECT_TRUE(velto_test::logged("[M]: refused an answer: " + std::string(row.log) +
                                       " (0 more since the last line)\n"));
        prev = now;
    }

    // A late answer, validly tagged for the previous request, decides nothing now: logged
    // as late. The paid-dollar answer of the waiting request is taken.
    auto late = std::async(std::launch::async, [] { return send_apm_disable_payment(); });
    auto q = next_request();
    ASSERT_EQ(q.size(), 4u);
    const unsigned now = std::stoul(q[2], nullptr, 16);
    answer(tagged_answer("disable_payment_ok", cash_boot, now - 1, 0, boot));
    EXPECT_EQ(late.get(), -1);
    EXPECT_TRUE(
        velto_test::logged("[M]: send_apm_disable_payment: late answer: disable_payment_ok\n"));

    auto paid = std::async(std::launch::async, [] { return send_apm_paid_dollar(); });
    q = next_request();
    ASSERT_EQ(q.size(), 4u);
    const unsigned pc = std::stoul(q[2], nullptr, 16);
    answer(tagged_answer("100", cash_boot, pc, 0, boot));
    EXPECT_EQ(paid.get(), 100);
}

}  // namespace
