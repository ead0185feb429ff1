// Change dispensing per hopper, on the library's hopper ports, against the hopper model.
// (Own network namespaces: failures are reported to the PMS on 127.0.0.1:3001.)
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cash_support.h"
#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/hopper.h"
#include "velto_sim/pms_listener.h"

namespace {

using velto_sim::Bytes;
using velto_sim::HopperSim;
using velto_sim::ScriptedDevice;
using velto_test::logged;

void open_on(MyPort &port, const std::string &path) {
    char p[64];
    std::snprintf(p, sizeof p, "%s", path.c_str());
    ASSERT_EQ(hopper_init(&port, p), 1);
}

// The NT$10 hopper (id 1) is the model.
class ChangeTest : public velto_test::DataRootTest {
  protected:
    void SetUp() override {
        velto_test::clear_log();
        open_on(Comport_hopper10, sim.path());
    }
    HopperSim sim;
};

TEST_F(ChangeTest, CountedPayoutPaysTheCoins) {
    sim.load(30);
    int paid = -7;
    EXPECT_EQ(exec_hopper_return(1, 7, &paid), 0);
    EXPECT_EQ(paid, 7);
    EXPECT_EQ(sim.paid_out(), 7);
    EXPECT_TRUE(logged("exec_hopper_return: id=1 ea=7\n"));
}

TEST_F(ChangeTest, UnknownHopperOrCountTouchesNothing) {
    sim.load(30);
    struct Case {
        int id, count, result;
    };
    for (Case c :
         {Case{4, 3, -1}, Case{-1, 3, -1}, Case{1, 11, -1}, Case{1, -2, -1}, Case{1, 0, 0}}) {
        int paid = 99;
        EXPECT_EQ(exec_hopper_return(c.id, c.count, &paid), c.result) << c.id << "/" << c.count;
        EXPECT_EQ(paid, 0);
        char line[64];
        std::snprintf(line, sizeof line, "exec_hopper_return: id=%d ea=%d\n", c.id, c.count);
        EXPECT_TRUE(logged(line));
    }
    int paid = 99;
    EXPECT_EQ(exec_hopper_return_all(4, &paid), 0);
    EXPECT_EQ(paid, -1);
    velto_test::settle(100);
    EXPECT_TRUE(sim.received().empty());
}

TEST_F(ChangeTest, JammedPayoutCountsTheCoinsThatCameOut) {
    sim.load(30).jam_after(3);
    int paid = 0;
    EXPECT_EQ(exec_hopper_return(1, 5, &paid), -3);
    EXPECT_EQ(paid, 3);
    EXPECT_TRUE(logged("exec_hopper_return: hopper_error_code=5\n"));
    EXPECT_TRUE(logged("exec_hopper_return: hopper_remaining_coin=2\n"));
}

// The reports that reached the PMS, as their message texts.
std::vector<std::string> pms_messages(const velto_sim::PmsListener &pms) {
    std::vector<std::string> texts;
    for (const auto &d : pms.with_flag("message")) texts.push_back(d.text());
    return texts;
}

bool has_report(const std::vector<std::string> &reports, const std::string &message) {
    for (const std::string &r : reports) {
        if (r.find("'messages':'" + message + "'}") != std::string::npos) return true;
    }
    return false;
}

// The hopper took the prepare command, the previous payout had finished (remaining count
// 0), and then the start went wrong. Only a start the hopper confirmed lets its remaining
// count tell how many coins came out; without the confirmation a start lost on the way
// in and an answer lost on the way back look the same, so nothing is counted as paid,
// the result is -2, and the hopper's counts go to the PMS for the operator to settle.
TEST_F(ChangeTest, PayoutCountsOnlyWhenTheHopperConfirmedItsStart) {
    ASSERT_EQ(init_udp(), 1);
    velto_sim::PmsListener pms;
    sim.load(40);
    struct Case {
        const char *name;
        HopperSim &(HopperSim::*fault)();
        int coins_out;  // coins the hopper really paid of the 4 asked for
        int result, paid;
    };
    const Case cases[] = {
        {"start lost on the line", &HopperSim::lose_next_start, 0, -2, 0},
        {"start answers lost, coins out", &HopperSim::lose_next_start_answers, 4, -2, 0},
        {"start answered 00, coins out", &HopperSim::fail_start_but_pay, 4, -2, 0},
        // Confirmed (5E), then silent: the remaining count 0 says every coin came out.
        {"finish report lost", &HopperSim::stall_after_start, 4, 0, 4},
    };
    const std::string unconfirmed =
        "exec_hopper_return: start not confirmed: id=1 ea=4 hopper_error_code=0 "
        "hopper_remaining_coin=0, not counted as paid\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int paid = 0;
        ASSERT_EQ(exec_hopper_return(1, 2, &paid), 0);  // the previous payout, finished
        velto_test::clear_log();
        pms.clear();
        (sim.*c.fault)();
        const int before = sim.paid_out();
        paid = 99;
        EXPECT_EQ(ruva_return_n_changes(1, 4, &paid), c.result);
        EXPECT_EQ(paid, c.paid);
        EXPECT_EQ(sim.paid_out() - before, c.coins_out);
        EXPECT_TRUE(logged("exec_hopper_return: hopper_remaining_coin=0\n"));
        if (c.result == 0) {
            velto_test::settle(200);
            EXPECT_TRUE(pms_messages(pms).empty());
            EXPECT_FALSE(logged(unconfirmed));
            continue;
        }
        EXPECT_TRUE(logged(unconfirmed));
        EXPECT_TRUE(logged("ruva_return_n_changes: id=1 error: ret_value=-2\n"));
        // Both reports reach the PMS: the failure, and the line that names the hopper,
        // the coins asked for and its counts, so that an operator counting that hopper
        // finds the coins that came out unseen (4 here when only the answers were lost).
        ASSERT_TRUE(pms.wait_count(2, std::chrono::milliseconds(1000)));
        auto reports = pms_messages(pms);
        EXPECT_EQ(reports.size(), 2u);
        EXPECT_TRUE(has_report(reports, unconfirmed.substr(0, unconfirmed.size() - 1)));
        EXPECT_TRUE(has_report(reports, "ruva_return_n_changes: id=1 error: ret_value=-2"));
    }
    EXPECT_EQ(sim.lost_starts(), 1);

    // The next payout goes through as usual.
    int paid = 0;
    EXPECT_EQ(ruva_return_n_changes(1, 3, &paid), 0);
    EXPECT_EQ(paid, 3);
}

// Emptying a hopper whose start went unconfirmed: nothing counted (0, not 500 - the
// previous payout's count), -1 to the host, and the hopper's count to the PMS. When only
// the answers were lost, that count (380) shows the operator the 120 coins that came out.
TEST_F(ChangeTest, EmptyingCountsOnlyWhenTheHopperConfirmedItsStart) {
    ASSERT_EQ(init_udp(), 1);
    velto_sim::PmsListener pms;
    struct Case {
        HopperSim &(HopperSim::*fault)();
        int coins_out, remaining;
    };
    for (Case c : {Case{&HopperSim::lose_next_start, 0, 0},
                   Case{&HopperSim::lose_next_start_answers, 120, 380}}) {
        sim.load(122);
        int paid = 0;
        ASSERT_EQ(exec_hopper_return(1, 2, &paid), 0);  // the previous payout, finished
        velto_test::clear_log();
        pms.clear();
        (sim.*c.fault)();
        const int before = sim.paid_out();
        paid = 99;
        EXPECT_EQ(ruva_return_all_changes(1, &paid), -1);
        EXPECT_EQ(paid, 0);
        EXPECT_EQ(sim.paid_out() - before, c.coins_out);
        char line[128];
        std::snprintf(line, sizeof line,
                      "exec_hopper_return_all: start not confirmed: id=1 "
                      "hopper_remaining_coin=%d, not counted as paid\n",
                      c.remaining);
        EXPECT_TRUE(logged(line)) << line;
        ASSERT_TRUE(pms.wait_count(1, std::chrono::milliseconds(1000)));
        velto_test::settle(200);
        auto reports = pms_messages(pms);
        ASSERT_EQ(reports.size(), 1u);
        line[std::strlen(line) - 1] = '\0';
        EXPECT_TRUE(has_report(reports, line)) << reports[0];
    }
}

// A prepare command lost on the line: the hopper was never asked to pay, yet its
// remaining count still reads 0 from the previous payout. No coin came out, so the
// customer is owed the change: -2, nothing paid, in the log and at the PMS.
TEST_F(ChangeTest, PayoutWhosePrepareWasLostNeverStarted) {
    ASSERT_EQ(init_udp(), 1);
    velto_sim::PmsListener pms;
    sim.load(30);
    int paid = 0;
    ASSERT_EQ(exec_hopper_return(1, 2, &paid), 0);  // the previous payout, finished

    sim.lose_next_prepare();
    paid = 99;
    EXPECT_EQ(ruva_return_n_changes(1, 5, &paid), -2);
    EXPECT_EQ(paid, 0);
    EXPECT_EQ(sim.lost_prepares(), 1);
    EXPECT_EQ(sim.paid_out(), 2);
    EXPECT_EQ(sim.payouts(), 1);  // no start command went out for it
    EXPECT_TRUE(logged("exec_hopper_return: prepare not acknowledged, payout not started\n"));
    EXPECT_TRUE(logged("ruva_return_n_changes: id=1 error: ret_value=-2\n"));
    ASSERT_TRUE(pms.wait_count(1, std::chrono::milliseconds(1000)));
    auto reports = pms.with_flag("message");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(
        reports[0].text().find("'messages':'ruva_return_n_changes: id=1 error: ret_value=-2'}"),
        std::string::npos)
        << reports[0].text();

    // Emptying the hopper the same way: nothing was paid out, not 500 - 0.
    sim.lose_next_prepare();
    EXPECT_EQ(exec_hopper_return_all(1, &paid), 0);
    EXPECT_EQ(paid, 0);
    EXPECT_EQ(sim.paid_out(), 2);
    EXPECT_TRUE(logged("exec_hopper_return_all: prepare not acknowledged, payout not started\n"));

    // The next payout goes through as usual.
    EXPECT_EQ(ruva_return_n_changes(1, 3, &paid), 0);
    EXPECT_EQ(paid, 3);
    EXPECT_EQ(sim.paid_out(), 5);
}

TEST_F(ChangeTest, RunningDryIsAShortPayout) {
    sim.load(2);
    int paid = 0;
    EXPECT_EQ(exec_hopper_return(1, 6, &paid), -3);
    EXPECT_EQ(paid, 2);
}

TEST_F(ChangeTest, ReadyAfterOneResetAndSixSeconds) {
    sim.load(30).ready_after_resets(1);
    auto start = std::chrono::steady_clock::now();
    int paid = 0;
    EXPECT_EQ(exec_hopper_return(1, 2, &paid), 0);
    EXPECT_GE(velto_test::ms_since(start), 6000);
    EXPECT_EQ(sim.resets(), 1);
    EXPECT_EQ(paid, 2);
}

TEST_F(ChangeTest, HopperNeverReadyAfterThreeChecks) {
    sim.load(30).not_ready();
    auto start = std::chrono::steady_clock::now();
    int paid = 5;
    EXPECT_EQ(exec_hopper_return(1, 2, &paid), -2);
    EXPECT_GE(velto_test::ms_since(start), 18000);  // three resets, each followed by 6 s
    EXPECT_EQ(sim.resets(), 3);
    EXPECT_EQ(paid, 0);
    EXPECT_EQ(sim.payouts(), 0);
}

TEST_F(ChangeTest, EmptyingCountsAgainstFiveHundred) {
    sim.load(120);
    int paid = 0;
    EXPECT_EQ(exec_hopper_return_all(1, &paid), 1);
    EXPECT_EQ(paid, 120);
    EXPECT_TRUE(logged("exec_hopper_return_all: hopper_remaining_coin=380\n"));
}

// A hopper that pays (or fails) and then no longer enters command mode, so the queries
// after the payout get no answer.

TEST(Change, FailedPayoutWithoutARemainingCount) {
    std::atomic<bool> finishes{false};
    ScriptedDevice dev([&](ScriptedDevice &d, const Bytes &chunk) {
        if (chunk[0] == 0x80 || chunk[0] == 0x81) d.write(Bytes{0x02});
        if (chunk[0] == 0x10)
            d.write(Bytes{0x5E, finishes ? std::uint8_t{0x3E} : std::uint8_t{0x21}});
    });
    dev.start();
    velto_sim::DataRoot root;
    open_on(Comport_hopper5, dev.path());
    velto_test::clear_log();
    int paid = 9;
    EXPECT_EQ(exec_hopper_return(2, 3, &paid), -2);
    EXPECT_EQ(paid, 0);
    EXPECT_TRUE(logged("exec_hopper_return: hopper_error_code=-1\n"));
    EXPECT_TRUE(logged("exec_hopper_return: hopper_remaining_coin=-1\n"));

    // Emptying that finished, but whose count cannot be read: the number is unknown (-1),
    // never 500 - (-1).
    finishes = true;
    EXPECT_EQ(exec_hopper_return_all(2, &paid), 1);
    EXPECT_EQ(paid, -1);
    EXPECT_TRUE(logged("exec_hopper_return_all: hopper_remaining_coin=-1\n"));
}

}  // namespace
