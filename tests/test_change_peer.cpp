// The simulated change peer over real loopback UDP, played against by a UDP peer in the
// cash machine's place: with the cash channel's key it pays a change request only once,
// only in a session it issued and only from the session's sender; without a key it pays
// untagged requests as a plain changer.
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "velto_sim/cash_channel_key.h"
#include "velto_sim/change_peer.h"
#include "velto_sim/udp_peer.h"

namespace {

using namespace std::chrono_literals;
using velto_sim::CashChannelKey;
using velto_sim::ChangePeerSim;
using velto_sim::UdpPeer;

constexpr char kKey[] = "00112233445566778899aabbccddeeff0123456789abcdef0fedcba987654321";
constexpr char kRollover[] = "ffeeddccbbaa99887766554433221100fedcba98765432100123456789abcdef";
constexpr char kOtherKey[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr char kLoopback[] = "127.0.0.1";

const std::string kNul(1, '\0');

class ChangePeerTest : public ::testing::Test {
  protected:
    explicit ChangePeerTest(const std::string &peer_key = kKey, const std::string &rollover = "")
        : peer(kLoopback, 0, peer_key, rollover) {}

    // Sends text and its NUL from `from` and returns the next datagram it receives ("" when
    // none comes within 2 s).
    std::string exchange(UdpPeer &from, const std::string &text) {
        const std::size_t before = from.count();
        from.send_text_to(kLoopback, peer.port(), text);
        if (!from.wait_count(before + 1, 2000ms)) return "";
        return from.received()[before].bytes;
    }
    // Opens a session as the cash machine does with `key`: the session id ("" on failure).
    std::string open(UdpPeer &from, const CashChannelKey &key, std::string *nonce) {
        *nonce = CashChannelKey::random_id();
        const std::string reply = exchange(from, key.handshake(*nonce));
        CashChannelKey::Tagged t;
        if (!checker.check_answer(reply, *nonce, &t) || t.text != "session_ok") return "";
        return t.session;
    }
    // The text of a change peer's answer in the session bound to nonce, after checking it
    // answers request `counter` with the current key ("" when it does not).
    std::string answer_text(const std::string &reply, const std::string &session,
                            std::uint32_t counter, const std::string &nonce) {
        CashChannelKey::Tagged t;
        if (!checker.check_answer(reply, nonce, &t) || t.session != session ||
            t.counter != counter || t.index != 0 || t.seq != 0 || t.rollover)
            return "";
        return t.text;
    }

    ChangePeerSim peer;
    UdpPeer cash_machine{kLoopback, 0};
    const CashChannelKey key{kKey};
    const CashChannelKey checker{kKey};  // takes the current key only
};

TEST_F(ChangePeerTest, PaysEachRequestOnceInItsSession) {
    std::string nonce;
    const std::string session = open(cash_machine, key, &nonce);
    ASSERT_EQ(session.size(), 16u);
    EXPECT_EQ(peer.handshakes(), 1);
    // session_ok is bound to this handshake's nonce and to no other.
    CashChannelKey::Tagged t;
    const std::string ok = cash_machine.received()[0].bytes;
    const std::string ok_tag = "session_ok$k2;" + session + ";00000000.00;00000000;";
    EXPECT_EQ(ok.substr(0, ok_tag.size()), ok_tag);
    EXPECT_EQ(ok.size(), ok_tag.size() + 32 + 1);
    EXPECT_FALSE(checker.check_answer(ok, CashChannelKey::random_id(), &t));

    const std::string request = key.request("return_change:85", session, 1, 0);
    EXPECT_EQ(answer_text(exchange(cash_machine, request), session, 1, nonce),
              "return_change_ok:1:3:1:0:0");
    EXPECT_EQ(peer.requests(), 1);

    // The same datagram again, and the next request from another port (a stranger on the
    // kiosk's address): neither is paid nor answered.
    cash_machine.send_text_to(kLoopback, peer.port(), request);
    UdpPeer stranger(kLoopback, 0);
    stranger.send_text_to(kLoopback, peer.port(), key.request("return_change:500", session, 2, 0));
    // The session still serves its own sender, with the next counter; the answers of the
    // refused datagrams, had there been any, would have come first.
    EXPECT_EQ(answer_text(exchange(cash_machine, key.request("return_change:7", session, 2, 0)),
                          session, 2, nonce),
              "return_change_ok:0:0:1:2:0");
    EXPECT_EQ(cash_machine.count(), 3u);
    EXPECT_EQ(stranger.count(), 0u);
    EXPECT_EQ(peer.refused(), 2);
    EXPECT_EQ(peer.requests(), 2);
    EXPECT_EQ(peer.value_paid(), 85 + 7);
    EXPECT_EQ(peer.coins_paid(), 5 + 3);
}

TEST_F(ChangePeerTest, UnknownSessionIsAnsweredNotPaid) {
    // A session this peer never issued (another boot's, or a made-up one): answered
    // session_unknown for that request, with no binding, and nothing paid.
    const std::string made_up = CashChannelKey::random_id();
    const std::string reply =
        exchange(cash_machine, key.request("return_change:30", made_up, 4, 0));
    CashChannelKey::Tagged t;
    ASSERT_TRUE(checker.check_answer(reply, "", &t)) << reply;
    EXPECT_EQ(t.text, "session_unknown");
    EXPECT_EQ(t.session, made_up);
    EXPECT_EQ(t.counter, 4u);
    EXPECT_EQ(peer.requests(), 0);
    EXPECT_EQ(peer.handshakes(), 0);

    // A new handshake naming the previous session closes it: its requests are unknown now.
    std::string nonce;
    const std::string first = open(cash_machine, key, &nonce);
    ASSERT_FALSE(first.empty());
    const std::string second_nonce = CashChannelKey::random_id();
    ASSERT_TRUE(checker.check_answer(exchange(cash_machine, key.handshake(second_nonce, first, 0)),
                                     second_nonce, &t));
    ASSERT_TRUE(checker.check_answer(
        exchange(cash_machine, key.request("return_change:30", first, 1, 0)), "", &t));
    EXPECT_EQ(t.text, "session_unknown");
    EXPECT_EQ(peer.sessions(), 1);
    EXPECT_EQ(peer.requests(), 0);
}

TEST_F(ChangePeerTest, StrangersAndReplaysAreDroppedUnanswered) {
    std::string nonce;
    const std::string session = open(cash_machine, key, &nonce);
    ASSERT_FALSE(session.empty());
    const CashChannelKey other(kOtherKey);
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"untagged", "return_change:30$"},
        {"previous version's tag",
         "return_change:30$k1;" + session + ";00000001;" + key.mac("Rreturn_change:30")},
        {"another key's request", other.request("return_change:30", session, 5, 0)},
        {"another key's handshake", other.handshake(CashChannelKey::random_id())},
        {"the handshake replayed", key.handshake(nonce)},
        {"a made-up mac",
         "return_change:30$k2;" + session + ";00000009;00000000;" + std::string(32, '0')},
        {"longer than a request is read",
         key.request("return_change:30" + std::string(200, ' '), session, 9, 0)},
        {"a word the changer does not serve (its counter is taken)",
         key.request("paid_dollar", session, 10, 0)},
        {"an amount out of range", key.request("return_change:10001", session, 11, 0)},
    };
    int refused = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        cash_machine.send_text_to(kLoopback, peer.port(), c.second);
        EXPECT_TRUE(velto_test::wait_until([&] { return peer.refused() == refused + 1; }, 2000ms));
        refused = peer.refused();
    }
    // The session goes on above the last counter it took.
    EXPECT_EQ(answer_text(exchange(cash_machine, key.request("return_change:1", session, 12, 0)),
                          session, 12, nonce),
              "return_change_ok:0:0:0:1:0");
    EXPECT_EQ(cash_machine.count(), 2u);  // session_ok and that answer
    EXPECT_EQ(peer.handshakes(), 1);
    EXPECT_EQ(peer.sessions(), 1);
    EXPECT_EQ(peer.requests(), 1);
    EXPECT_EQ(peer.value_paid(), 1);
}

TEST_F(ChangePeerTest, FailNextAnswersErrAndPaysNothing) {
    std::string nonce;
    const std::string session = open(cash_machine, key, &nonce);
    ASSERT_FALSE(session.empty());
    peer.fail_next();
    EXPECT_EQ(answer_text(exchange(cash_machine, key.request("return_change:60", session, 1, 0)),
                          session, 1, nonce),
              "return_change_err");
    EXPECT_EQ(peer.requests(), 0);
    EXPECT_EQ(peer.coins_paid(), 0);
    EXPECT_EQ(answer_text(exchange(cash_machine, key.request("return_change:60", session, 2, 0)),
                          session, 2, nonce),
              "return_change_ok:1:1:0:0:0");
    EXPECT_EQ(peer.value_paid(), 60);
}

TEST_F(ChangePeerTest, EvictsTheLeastRecentlyUsedUnservedSessionFirst) {
    std::string served_nonce, nonce;
    const std::string served = open(cash_machine, key, &served_nonce);
    ASSERT_FALSE(served.empty());
    ASSERT_FALSE(answer_text(exchange(cash_machine, key.request("return_change:5", served, 1, 0)),
                             served, 1, served_nonce)
                     .empty());
    // 15 more sessions fill the table; none of them serves a request.
    std::vector<std::string> idle;
    for (std::size_t i = 1; i < ChangePeerSim::kMaxSessions; ++i) {
        idle.push_back(open(cash_machine, key, &nonce));
        ASSERT_FALSE(idle.back().empty());
    }
    EXPECT_EQ(peer.sessions(), 16);
    // One more: the oldest idle session makes room, not the older one that served.
    const std::string last = open(cash_machine, key, &nonce);
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(peer.sessions(), 16);
    CashChannelKey::Tagged t;
    ASSERT_TRUE(checker.check_answer(
        exchange(cash_machine, key.request("return_change:5", idle[0], 1, 0)), "", &t));
    EXPECT_EQ(t.text, "session_unknown");
    EXPECT_EQ(answer_text(exchange(cash_machine, key.request("return_change:5", served, 2, 0)),
                          served, 2, served_nonce),
              "return_change_ok:0:0:1:0:0");
    EXPECT_EQ(peer.requests(), 2);
}

TEST_F(ChangePeerTest, SessionUnknownAnswersAreLimitedToTwentyASecond) {
    const std::string made_up = CashChannelKey::random_id();
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t i = 1; i <= 30; ++i)
        cash_machine.send_text_to(kLoopback, peer.port(),
                                  key.request("return_change:30", made_up, i, 0));
    ASSERT_TRUE(velto_test::wait_until([&] { return peer.refused() >= 10; }, 2000ms));
    std::this_thread::sleep_for(100ms);
    if (velto_test::ms_since(start) < 900) {
        EXPECT_EQ(cash_machine.count(), 20u);
        EXPECT_EQ(peer.refused(), 10);
    }
    EXPECT_EQ(peer.requests(), 0);
}

class RotatingChangePeerTest : public ChangePeerTest {
  protected:
    RotatingChangePeerTest() : ChangePeerTest(kKey, kRollover) {}
};

TEST_F(RotatingChangePeerTest, TakesTheRolloverKeyAndAnswersWithTheCurrentOne) {
    // The cash machine already sends with the new key; the changer still sends with its
    // current one, which the cash machine takes as its rollover key.
    const CashChannelKey moved(kRollover);
    std::string nonce;
    const std::string session = open(cash_machine, moved, &nonce);
    ASSERT_FALSE(session.empty());
    const std::string reply =
        exchange(cash_machine, moved.request("return_change:15", session, 1, 0));
    EXPECT_EQ(answer_text(reply, session, 1, nonce), "return_change_ok:0:1:1:0:0");
    CashChannelKey::Tagged t;
    EXPECT_FALSE(moved.check_answer(reply, nonce, &t));
    EXPECT_EQ(peer.requests(), 1);
}

TEST(ChangePeerWithoutKey, PaysUntaggedRequestsOnly) {
    ChangePeerSim peer(kLoopback, 0);
    UdpPeer cash_machine(kLoopback, 0);
    cash_machine.send_text_to(kLoopback, peer.port(), "return_change:85$");
    ASSERT_TRUE(cash_machine.wait_count(1, 2000ms));
    EXPECT_EQ(cash_machine.received()[0].bytes, "return_change_ok:1:3:1:0:0$" + kNul);
    // A tagged request: this changer holds no key, so it pays nothing for it.
    const CashChannelKey key(kKey);
    cash_machine.send_text_to(kLoopback, peer.port(),
                              key.request("return_change:85", CashChannelKey::random_id(), 1, 0));
    ASSERT_TRUE(velto_test::wait_until([&] { return peer.refused() == 1; }, 2000ms));
    peer.fail_next();
    cash_machine.send_text_to(kLoopback, peer.port(), "return_change:85$");
    ASSERT_TRUE(cash_machine.wait_count(2, 2000ms));
    EXPECT_EQ(cash_machine.received()[1].bytes, "return_change_err$" + kNul);
    EXPECT_EQ(peer.requests(), 1);
    EXPECT_EQ(peer.value_paid(), 85);
    EXPECT_EQ(cash_machine.count(), 2u);
}

TEST(ChangePeerWithoutKey, BadKeyIsRefusedAtOnce) {
    EXPECT_THROW(ChangePeerSim(kLoopback, 0, "1234"), std::invalid_argument);
    EXPECT_THROW(ChangePeerSim(kLoopback, 0, kKey, "not a key"), std::invalid_argument);
    EXPECT_THROW(ChangePeerSim(kLoopback, 0, "", kRollover), std::invalid_argument);
}

}  // namespace
