// The kiosk side's cash commands against a scripted cash machine on 127.0.0.1:3001:
// request bytes and log lines, answers split over datagrams, left-over answers, the
// change counts, and the 2-second give-up.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "cash_support.h"
#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/apm_peer.h"
#include "velto_sim/udp_peer.h"

namespace {

using namespace std::chrono_literals;
using velto_sim::Reply;

class ApmRequests : public velto_test::DataRootTest {
  protected:
    void SetUp() override {
        unsetenv("VELTO_APM_HOST");
        ASSERT_EQ(init_udp(), 1);
    }

    // Sends datagrams to the kiosk side's port as if the cash machine had answered
    // earlier, and waits until they are queued there.
    void queue_answers(const std::vector<Reply> &replies) {
        for (const auto &r : replies)
            apm.send_to("127.0.0.1", 2001, r.with_nul ? r.text + std::string(1, '\0') : r.text);
        std::this_thread::sleep_for(50ms);
    }

    velto_sim::ApmPeer apm;
};

struct Change {
    int c50 = -7, c10 = -7, c5 = -7, c1 = -7, extra = -7;
    std::vector<int> all() const { return {c50, c10, c5, c1, extra}; }
};

TEST_F(ApmRequests, RequestsAreSentWithTheirNulAndLogged) {
    apm.answer_always("enable_payment", {"enable_payment_ok$"})
        .answer_always("disable_payment", {"disable_payment_ok$"})
        .answer_always("paid_dollar", {"0$"})
        .answer_always("return_change", {"return_change_err$"});
    Change c;
    send_apm_enable_payment();
    send_apm_disable_payment();
    send_apm_paid_dollar();
    send_apm_return_change(35, &c.c50, &c.c10, &c.c5, &c.c1, &c.extra);
    send_apm_return_change_http(7, 35, &c.c50, &c.c10, &c.c5, &c.c1, &c.extra);
    ASSERT_TRUE(apm.wait_count(5, 1s));
    const std::vector<std::string> expected = {"enable_payment$", "disable_payment$",
                                               "paid_dollar$", "return_change:35$",
                                               "return_http_change:7:35$"};
    const char *log_names[] = {"send_apm_enable_payment", "send_apm_disable_payment",
                               "send_apm_paid_dollar", "send_apm_return_change",
                               "send_apm_return_change_http"};
    auto got = apm.received();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(got[i].bytes, expected[i] + std::string(1, '\0'));
        EXPECT_EQ(got[i].from_port(), 2001);
        EXPECT_TRUE(
            velto_test::logged("[M]: " + std::string(log_names[i]) + ": " + expected[i] + "\n"))
            << expected[i];
    }
    EXPECT_TRUE(velto_test::logged("[M]: send_apm_return_change: recv=return_change_err\n"));
}

// Enable and disable: decided by the ok or err word, in one datagram or joined from
// pieces; numbers left over from an earlier paid_dollar exchange are absorbed.
TEST_F(ApmRequests, EnableAndDisableOutcomes) {
    struct Row {
        const char *word;
        std::vector<Reply> answers;
        int expected;
    };
    const Row rows[] = {
        {"enable_payment", {"enable_payment_ok$"}, 0},
        {"enable_payment", {"enable_payment_err$"}, -1},
        {"enable_payment", {Reply("enable_pay", false), Reply("ment_ok$").after(20ms)}, 0},
        {"enable_payment", {"enable_pay", "ment_ok$"}, 0},  // the piece carries its NUL
        {"enable_payment", {"10$", "0$", "enable_payment_ok$garbage"}, 0},
        {"enable_payment", {"enable_payment_err$", "enable_payment_ok$"}, -1},
        {"disable_payment", {"disable_payment_ok$", "disable_payment_ok$"}, 0},
        {"disable_payment", {"disable_payment_err$"}, -1},
        {"disable_payment", {Reply("disable_payment_", false), Reply("err$").after(20ms)}, -1},
    };
    for (const Row &row : rows) {
        apm.answer(row.word, row.answers);
        int r = std::strcmp(row.word, "enable_payment") == 0 ? send_apm_enable_payment()
                                                             : send_apm_disable_payment();
        EXPECT_EQ(r, row.expected) << row.word << " / " << row.answers[0].text;
        ASSERT_TRUE(apm.wait_idle(1s));
        // Drain what the row left behind so that rows stay independent.
        char buf[128];
        sockaddr_in from{};
        std::this_thread::sleep_for(30ms);
        while (udp_recv(server_sockfd, buf, sizeof buf, &from) >= 0) {
        }
    }
}

// Pieces without "$" are joined in a bounded text: a flood of them is dropped in good
// order, and an answer split across the point where the text fills up is still
// understood.
TEST_F(ApmRequests, JoinedTextStaysBoundedUnderAFlood) {
    struct Row {
        std::size_t pieces, tail;  // 100-character pieces, then tail characters
    };
    // 40 pieces overflow the text many times; 10 pieces and 8 characters make the answer's
    // second half the piece that overflows it.
    for (Row row : {Row{40, 0}, Row{10, 8}}) {
        std::vector<Reply> flood(row.pieces, Reply(std::string(100, 'x'), false));
        flood.emplace_back(std::string(row.tail, 'x'), false);
        flood.emplace_back("enable_pay", false);
        flood.emplace_back("ment_ok$");
        apm.answer("enable_payment", flood);
        EXPECT_EQ(send_apm_enable_payment(), 0) << row.pieces;
        ASSERT_TRUE(apm.wait_idle(1s));
    }
}

TEST_F(ApmRequests, PaidDollarReturnsMoneyInOrder) {
    struct Row {
        std::vector<Reply> answers;
        int expected;
    };
    const std::vector<Row> rows = {
        {{"100$", "10$", "0$"}, 100},
        {{"0$"}, 10},         // the 10 left over from the exchange before
        {{}, 0},              // then that exchange's "0$"
        {{}, 0},              // and this row's own
        {{"60$", "0$"}, 60},  // several coins in one poll are money too
        {{}, 0},
        {{Reply("5", false), "50$", "0$"}, 50},  // a piece without "$" is dropped
        {{}, 0},
        {{"-5$", "1$", "0$"}, 1},
        {{}, 0},
        {{"enable_payment_ok$", "5$"}, 5},  // a word is no amount: the poll goes on
        {{}, 0},
    };
    int i = 0;
    for (const Row &row : rows) {
        if (!row.answers.empty()) apm.answer("paid_dollar", row.answers);
        EXPECT_EQ(send_apm_paid_dollar(), row.expected) << "row " << i;
        ASSERT_TRUE(apm.wait_idle(1s));
        ++i;
    }
}

TEST_F(ApmRequests, ReturnChangeCounts) {
    struct Row {
        std::vector<Reply> answers;
        int expected;
        std::vector<int> counts;
    };
    const Row rows[] = {
        {{"return_change_ok:1:2:0:3:0$"}, 0, {1, 2, 0, 3, 0}},
        {{"return_change_ok:4:1:1:2:99$junk"}, 0, {4, 1, 1, 2, 99}},
        {{"return_change_ok:1:2$"}, 0, {1, 0, 0, 0, 0}},
        {{"return_change_ok:1:2:3:4$"}, 0, {1, 2, 3, 0, 0}},
        {{"return_change_ok$"}, 0, {0, 0, 0, 0, 0}},
        {{"return_change_err$"}, -1, {0, 0, 0, 0, 0}},
        {{Reply("return_change_o", false), Reply("k:5:1:0:2:9$").after(20ms)}, 0, {5, 1, 0, 2, 9}},
        {{"7$", "return_change_ok:0:0:1:0:0$"}, 0, {0, 0, 1, 0, 0}},
    };
    for (const Row &row : rows) {
        apm.answer("return_change", row.answers);
        Change c;
        EXPECT_EQ(send_apm_return_change(17, &c.c50, &c.c10, &c.c5, &c.c1, &c.extra), row.expected)
            << row.answers[0].text;
        EXPECT_EQ(c.all(), row.counts) << row.answers[0].text;
        ASSERT_TRUE(apm.wait_idle(1s));
    }
    EXPECT_TRUE(velto_test::logged("[M]: send_apm_return_change: recv=return_change_ok:1:2\n"));
}

// The HTTP change request awaits nothing: it returns at once and leaves what waits on
// the socket for the next exchange.
TEST_F(ApmRequests, HttpChangeRequestReturnsAtOnce) {
    queue_answers({"enable_payment_ok$"});
    Change c;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send_apm_return_change_http(7, 35, &c.c50, &c.c10, &c.c5, &c.c1, &c.extra), 0);
    EXPECT_LT(velto_test::ms_since(start), velto_test::upper_ms(100));
    EXPECT_EQ(c.all(), std::vector<int>({0, 0, 0, 0, 0}));
    ASSERT_TRUE(apm.wait_count(1, 1s));
    EXPECT_EQ(apm.received()[0].bytes, std::string("return_http_change:7:35$\0", 25));
    // The queued answer is still there, but it came before the enable request went out:
    // a late answer, not this request's.
    EXPECT_EQ(send_apm_enable_payment(), -1);
    EXPECT_TRUE(
        velto_test::logged("[M]: send_apm_enable_payment: late answer: enable_payment_ok\n"));
}

// The answers that follow the one that decided an exchange (the second acceptor's answer
// to an enable, a paid-dollar request's closing "0$") are the exchange's own: logged as
// trailing answers, never as late. Late stays for an answer beyond what the exchange
// can have (a third acceptor's), or one that comes after its wait ran out.
TEST_F(ApmRequests, TrailingAnswersAreNotLateButAnswersAfterTheWaitAre) {
    apm.answer("enable_payment",
               {"enable_payment_ok$", "enable_payment_err$", "enable_payment_ok$"})
        .answer("paid_dollar", {"100$", "0$"})
        .answer("paid_dollar", {"0$"})
        .answer("disable_payment", {Reply("disable_payment_ok$").after(2600ms)})
        .answer("enable_payment", {"enable_payment_ok$"});
    velto_test::clear_log();
    EXPECT_EQ(send_apm_enable_payment(), 0);
    EXPECT_EQ(send_apm_paid_dollar(), 100);
    EXPECT_EQ(send_apm_paid_dollar(), 0);
    EXPECT_EQ(send_apm_disable_payment(), -1);  // its answer comes after the wait
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(send_apm_enable_payment(), 0);

    EXPECT_TRUE(
        velto_test::logged("[M]: send_apm_paid_dollar: trailing answer: enable_payment_err\n"));
    EXPECT_TRUE(velto_test::logged("[M]: send_apm_paid_dollar: trailing answer: 0\n"));
    std::vector<std::string> late;
    for (const std::string &m : velto_test::log_messages()) {
        if (m.find("late") != std::string::npos) late.push_back(m);
    }
    EXPECT_EQ(late, (std::vector<std::string>{
                        "[M]: send_apm_paid_dollar: late answer: enable_payment_ok\n",
                        "[M]: send_apm_enable_payment: late answer: disable_payment_ok\n"}));
}

// Strangers on the kiosk's LAN, or another program on this board, cannot answer: the
// kiosk side's socket is connected to the cash machine's address and port, so the kernel
// hands it nothing else. Not even a flood: the cash machine's answer still arrives while
// a stranger sends as fast as it can (before, the flood filled the socket's queue, each
// datagram cost a poll and its pause, and the note answered was dropped by the kernel).
TEST_F(ApmRequests, StrangersNeverReachTheKioskSocket) {
    velto_sim::UdpPeer stranger("127.0.0.2", 0);
    velto_sim::UdpPeer neighbour("127.0.0.1", 0);
    for (int i = 0; i < 10; ++i) {
        for (velto_sim::UdpPeer *p : {&stranger, &neighbour}) {
            for (const char *t :
                 {"2147483647$", "100$", "return_change_ok:9:9:9:9:9$", "enable_payment_ok$"})
                p->send_text_to("127.0.0.1", 2001, t);
        }
    }
    std::this_thread::sleep_for(50ms);
    apm.answer("paid_dollar", {"0$"});
    EXPECT_EQ(send_apm_paid_dollar(), 0);
    ASSERT_TRUE(apm.wait_idle(1s));
    neighbour.send_text_to("127.0.0.1", 2001, "return_change_ok:9:9:9:9:9$");
    apm.answer("return_change", {velto_sim::Reply("return_change_err$").after(100ms)});
    Change c;
    EXPECT_EQ(send_apm_return_change(35, &c.c50, &c.c10, &c.c5, &c.c1, &c.extra), -1);
    EXPECT_EQ(c.all(), std::vector<int>({0, 0, 0, 0, 0}));
    ASSERT_TRUE(apm.wait_idle(1s));

    // The flood: from before the request until the answer is in, bounded in count.
    std::atomic<bool> done{false};
    std::thread flood([&] {
        for (int i = 0; i < 200000 && !done; ++i)
            for (velto_sim::UdpPeer *p : {&stranger, &neighbour})
                p->send_text_to("127.0.0.1", 2001, "0$");
    });
    std::this_thread::sleep_for(100ms);
    apm.answer("paid_dollar", {velto_sim::Reply("100$").after(300ms), "0$"});
    EXPECT_EQ(send_apm_paid_dollar(), 100);
    done = true;
    flood.join();
    for (const std::string &m : velto_test::log_messages())
        EXPECT_NE(m.rfind("[M]: refused a datagram from a stranger: ", 0), 0u) << m;
}

// What the kernel still drops (the socket's queue full of the cash machine's own
// datagrams) is never lost silently: the count is logged and reported to the PMS.
TEST_F(ApmRequests, DatagramsDroppedByAFullQueueAreReported) {
    // qemu-user does not hand the socket's drop count (SO_RXQ_OVFL) on to the program it
    // emulates; the kernel's own count is what this case is about.
    if (std::getenv("VELTO_TEST_EMULATED") != nullptr)
        GTEST_SKIP() << "qemu-user drops SO_RXQ_OVFL's ancillary data";
    // Pieces without "$": they cost the exchange no poll, so it reads on to its answer,
    // which carries the kernel's count of what it dropped meanwhile.
    for (int i = 0; i < 5000; ++i) apm.send_to("127.0.0.1", 2001, std::string("x") + '\0');
    std::this_thread::sleep_for(200ms);
    apm.answer("enable_payment", {"enable_payment_ok$"});
    EXPECT_EQ(send_apm_enable_payment(), 0);
    bool logged = false;
    for (const std::string &m : velto_test::log_messages())
        if (m.find(" datagrams dropped by a full receive queue\n") != std::string::npos)
            logged = true;
    EXPECT_TRUE(logged);
    EXPECT_TRUE(velto_test::wait_until(
        [&] {
            for (const auto &d : apm.received())
                if (d.text().find("'messages':'apm_answers_dropped: count=") != std::string::npos)
                    return true;
            return false;
        },
        2000ms));
}

// An answer that comes after its exchange gave up never answers the next request: the
// application's retry of a change request that timed out is not "paid" by the first
// request's late "ok"; that late ok is logged and reported to the PMS, because the cash
// machine paid coins the application was told failed.
TEST_F(ApmRequests, LateChangeAnswerNeverSatisfiesTheRetry) {
    // After the kiosk's whole change wait (about 5 s): the outcome was not known, so the
    // entry said so (-2, reported to the PMS at once), never "nothing paid".
    apm.answer("return_change", {velto_sim::Reply("return_change_ok:0:1:0:0:0$").after(6500ms)});
    Change c;
    EXPECT_EQ(ruva_return_change(10, &c.c50, &c.c10, &c.c5, &c.c1, &c.extra), VELTO_CHANGE_UNKNOWN);
    ASSERT_TRUE(apm.wait_idle(3s));
    std::this_thread::sleep_for(50ms);
    apm.answer("return_change", {"return_change_err$"});
    EXPECT_EQ(send_apm_return_change(10, &c.c50, &c.c10, &c.c5, &c.c1, &c.extra), -1);
    EXPECT_EQ(c.all(), std::vector<int>({0, 0, 0, 0, 0}));
    EXPECT_TRUE(velto_test::logged(
        "[M]: send_apm_return_change: late answer: return_change_ok:0:1:0:0:0\n"));
    // The PMS of the main role listens where this test's cash machine does.
    int unknown = 0, late = 0;
    for (const auto &d : apm.received()) {
        if (d.text().find("'messages':'apm_change_unknown: amount=10'") != std::string::npos)
            ++unknown;
        if (d.text().find("'messages':'apm_late_answer: return_change_ok:0:1:0:0:0'") !=
            std::string::npos)
            ++late;
    }
    EXPECT_EQ(unknown, 1);
    EXPECT_EQ(late, 1);
}

// Money read but not yet handed to the host survives the kiosk application: it is
// recorded under the data root before the entry that read it returns, and the next start
// reports it to the PMS (whose payment it was cannot be known any more). Before, it lived
// only in memory and died with the process, neither credited nor reported.
TEST_F(ApmRequests, KeptMoneySurvivesTheKioskApplication) {
    apm.answer("disable_payment", {"10$", "50$", "disable_payment_ok$"});
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The kiosk application: a coin and a note answered to its disable are kept for
        // the next paid-dollar call, and it is killed before making it.
        if (send_apm_disable_payment() != 0) _exit(3);
        raise(SIGKILL);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    const std::string record = root.read("cash/kept-money");
    EXPECT_NE(record.find("amount 10\namount 50\n"), std::string::npos) << record;

    // The next start.
    ASSERT_EQ(init_udp(), 1);
    EXPECT_TRUE(
        velto_test::logged("[M]: kept NT$10 from before the kiosk application restarted\n"));
    EXPECT_TRUE(
        velto_test::logged("[M]: kept NT$50 from before the kiosk application restarted\n"));
    std::vector<std::string> reports;
    EXPECT_TRUE(velto_test::wait_until(
        [&] {
            reports.clear();
            for (const auto &d : apm.received())
                if (d.text().find("apm_late_money") != std::string::npos)
                    reports.push_back(d.text());
            return reports.size() >= 2;
        },
        2000ms));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0].find("'messages':'apm_late_money: amount=10'"), std::string::npos);
    EXPECT_NE(reports[1].find("'messages':'apm_late_money: amount=50'"), std::string::npos);
    EXPECT_EQ(root.read("cash/kept-money").find("amount"), std::string::npos);
    // Reported once: a later start has nothing left to report.
    ASSERT_EQ(init_udp(), 1);
    std::this_thread::sleep_for(200ms);
    int count = 0;
    for (const auto &d : apm.received())
        if (d.text().find("apm_late_money") != std::string::npos) ++count;
    EXPECT_EQ(count, 2);
}

// Money read outside a paid-dollar exchange is never lost: a coin answered to a disable
// request is handed out by the next paid-dollar call; money still kept when the next
// payment starts belongs to no current customer and goes to the PMS as late money.
TEST_F(ApmRequests, MoneyOutsideItsExchangeIsKeptThenReportedLate) {
    apm.answer("disable_payment", {"10$", "disable_payment_ok$"});
    EXPECT_EQ(send_apm_disable_payment(), 0);
    apm.answer("paid_dollar", {"0$"});
    EXPECT_EQ(send_apm_paid_dollar(), 10);
    ASSERT_TRUE(apm.wait_idle(1s));
    apm.answer("paid_dollar", {"0$"});
    EXPECT_EQ(send_apm_paid_dollar(), 0);
    ASSERT_TRUE(apm.wait_idle(1s));

    queue_answers({"50$"});  // the customer has gone: a coin answered late
    apm.answer("enable_payment", {"enable_payment_ok$"});
    EXPECT_EQ(send_apm_enable_payment(), 0);
    apm.answer("paid_dollar", {"0$"});
    EXPECT_EQ(send_apm_paid_dollar(), 0);  // not credited to the new payment
    EXPECT_TRUE(velto_test::logged(
        "[M]: send_apm_enable_payment: NT$50 arrived after its payment ended\n"));
    bool reported = false;
    for (const auto &d : apm.received())
        if (d.text().find("'messages':'apm_late_money: amount=50'") != std::string::npos)
            reported = true;
    EXPECT_TRUE(reported);
}

// Only a plausible amount is money: positive and at most NT$2000. Anything else is
// logged and read as no answer.
TEST_F(ApmRequests, OnlyPlausibleAmountsAreMoney) {
    struct Row {
        const char *answer;
        int expected;
    };
    const Row rows[] = {{"2147483647$", 0}, {"2001$", 0}, {"-100$", 0},
                        {"12abc$", 0},      {" 5$", 0},   {"2000$", 2000}};
    for (const Row &row : rows) {
        apm.answer("paid_dollar", {row.answer, "0$"});
        EXPECT_EQ(send_apm_paid_dollar(), row.expected) << row.answer;
        ASSERT_TRUE(apm.wait_idle(1s));
        std::this_thread::sleep_for(30ms);
    }
    EXPECT_TRUE(velto_test::logged("[M]: send_apm_paid_dollar: not an amount: 2147483647\n"));
}

// A silent cash machine: each command gives up after ten empty polls 200 ms apart; a
// change request waits 25 (about 5 s, longer than the cash machine's own 2 s wait for its
// change peer) and then says its outcome is not known (-2): the cash machine may have
// got it and be paying.
TEST_F(ApmRequests, SilentPeerGivesUpAfterItsWait) {
    Change c;
    struct Row {
        const char *name;
        std::function<int()> call;
        int expected;
        long long min_ms, max_ms;
    };
    const Row rows[] = {
        {"enable", [] { return send_apm_enable_payment(); }, -1, 1900, 3000},
        {"paid_dollar", [] { return send_apm_paid_dollar(); }, 0, 1900, 3000},
        {"return_change",
         [&] { return send_apm_return_change(5, &c.c50, &c.c10, &c.c5, &c.c1, &c.extra); }, -2,
         4900, 6500},
    };
    for (const Row &row : rows) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(row.call(), row.expected) << row.name;
        long long ms = velto_test::ms_since(start);
        EXPECT_GE(ms, row.min_ms) << row.name;
        EXPECT_LT(ms, velto_test::upper_ms(row.max_ms)) << row.name;
    }
    EXPECT_EQ(c.all(), std::vector<int>({0, 0, 0, 0, 0}));
}

}  // namespace
