// Coin hopper driver against the hopper model, and against scripted answers for the
// replies a well-behaved hopper never gives.
#include <cstdio>
#include <map>

#include "cash_support.h"
#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/hopper.h"

namespace {

using velto_sim::Bytes;
using velto_sim::HopperSim;
using velto_sim::ScriptedDevice;
using velto_test::logged;

// A hopper that answers each command byte (the first byte of each write) from a table,
// and stays silent for commands not in it.
class ScriptedHopper {
  public:
    // The handler sees each written chunk and answers with the table entry for its first byte. An
    // empty entry means silence. answers_ is declared before dev_, so it is already built when
    // dev_ can call the handler.
    explicit ScriptedHopper(std::map<std::uint8_t, Bytes> answers)
        : answers_(std::move(answers)), dev_([this](ScriptedDevice &d, const Bytes &chunk) {
              auto it = answers_.find(chunk[0]);
              if (it != answers_.end() && !it->second.empty()) d.write(it->second);
          }) {
        // The device is started before hopper_init so that its path exists to be opened.
        dev_.start();
        char path[64];
        std::snprintf(path, sizeof path, "%s", dev_.path().c_str());
        // This check is non-fatal because it runs inside a constructor, so a failed open is
        // reported without ending construction.
        EXPECT_EQ(hopper_init(&port, path), 1);
    }
    Bytes received() const { return dev_.received(); }

    // Public so that each test can hand &h.port to the driver calls.
    MyPort port;

  private:
    std::map<std::uint8_t, Bytes> answers_;
    ScriptedDevice dev_;
};

// Each test gets a fresh simulator and a port opened on it, and the log is cleared so that
// logged() only sees this test's lines.
class HopperTest : public velto_test::DataRootTest {
  protected:
    void SetUp() override {
        velto_test::clear_log();
        char path[64];
        std::snprintf(path, sizeof path, "%s", sim.path().c_str());
        ASSERT_EQ(hopper_init(&port, path), 1);
    }
    HopperSim sim;
    MyPort port;
};

TEST_F(HopperTest, InitOpensTheLineWithEvenParity) {
    // The line settings the driver asked the simulator for must enable parity and use 8 data bits.
    termios req{};
    ASSERT_TRUE(sim.requested_settings(req));
    EXPECT_NE(req.c_cflag & PARENB, 0u);
    EXPECT_EQ(req.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    char missing[] = "/nonexistent/hopper";
    MyPort other;
    EXPECT_EQ(hopper_init(&other, missing), 0);
}

TEST_F(HopperTest, CountedPayoutRunsPrepareStartAndFinish) {
    // Slow coins, so that the finish report comes well after the start answer.
    sim.load(20).coin_time(std::chrono::milliseconds(150));
    EXPECT_EQ(hopper_status(&port), 1);
    EXPECT_EQ(hopper_dispense(&port, 3), 1);
    EXPECT_EQ(sim.paid_out(), 3);
    EXPECT_EQ(hopper_dispense(&port, 10), 1);
    EXPECT_EQ(sim.paid_out(), 13);
    EXPECT_EQ(hopper_remaining_coin(&port), 0);
    EXPECT_EQ(hopper_error_code(&port), 0);
    // A count n goes out as 0x40 + (n - 1), so 3 is 0x42 and 10 is 0x49. Each remaining-coin query
    // (0x71) and error-code query (0x72) is preceded by its own 0x70.
    EXPECT_EQ(sim.received(),
              (Bytes{0x80, 0x81, 0x42, 0x10, 0x81, 0x49, 0x10, 0x70, 0x71, 0x70, 0x72}));
    EXPECT_TRUE(logged("hopper_status(0x80): i=0 rx_data= 2\n"));
    EXPECT_TRUE(logged("hopper_dispense(0x81,0x4X): i=0 rx_data= 2\n"));
    EXPECT_TRUE(logged("hopper_accept(1st): i=0 rx_data= 5e\n"));
    EXPECT_TRUE(logged("hopper_enter_mode(0x70): i=0 rx_data= 12\n"));
    EXPECT_TRUE(logged("hopper_remaining_coin(0x71): i=0 rx_data= 0 0\n"));
    EXPECT_TRUE(logged("hopper_error_code(0x72): i=0 rx_data= 0\n"));
    // The poll index in the second accept line depends on timing, so only its prefix and payload
    // are matched; rfind at 0 is a starts-with test.
    bool finish_logged = false;
    for (const std::string &m : velto_test::log_messages()) {
        if (m.rfind("hopper_accept(2nd): i=", 0) == 0 && m.find("rx_data= 3e\n") != m.npos) {
            finish_logged = true;
        }
    }
    EXPECT_TRUE(finish_logged);
}

TEST_F(HopperTest, CountsOutsideOneToTenAreRefusedWithoutABytes) {
    sim.load(500);
    for (int n : {0, -1, 11, 12, 300}) EXPECT_EQ(hopper_dispense(&port, n), 0) << n;
    // The pause lets any stray byte arrive before the wire is checked for silence.
    velto_test::settle(100);
    EXPECT_TRUE(sim.received().empty());
    EXPECT_EQ(sim.paid_out(), 0);
}

TEST_F(HopperTest, JamLeavesTheOwedCoinsInTheRemainingCount) {
    // Jams after 3 of the 5 coins: 3 are paid and the remaining count holds the 2 still owed.
    sim.load(20).jam_after(3);
    EXPECT_EQ(hopper_dispense(&port, 5), 0);
    EXPECT_EQ(hopper_error_code(&port), HopperSim::kJamError);
    EXPECT_EQ(hopper_remaining_coin(&port), 2);
    EXPECT_EQ(sim.paid_out(), 3);
}

// A command of the payout lost on the line: no answer, so the payout fails, nothing comes
// out, and the hopper's counts are still those of the payout before. A lost prepare is
// never followed by a start; a lost start was written all the same.
TEST_F(HopperTest, LostPrepareOrStartPaysNothing) {
    // fault points at the HopperSim member that arms one lost command, and wire holds the bytes
    // expected after the good payout is cleared.
    struct Case {
        const char *name;
        HopperSim &(HopperSim::*fault)();
        Bytes wire;
    };
    for (const Case &c :
         {Case{"prepare", &HopperSim::lose_next_prepare, {0x81, 0x42, 0x70, 0x71}},
          Case{"start", &HopperSim::lose_next_start, {0x81, 0x42, 0x10, 0x70, 0x71}}}) {
        SCOPED_TRACE(c.name);
        sim.load(20);
        // A good payout of 2 first gives a baseline of counts, which the failed payout must leave
        // unchanged.
        ASSERT_EQ(hopper_dispense(&port, 2), 1);
        const int payouts = sim.payouts();
        const int paid = sim.paid_out();
        // Clearing here leaves only the failed payout's bytes to compare with c.wire.
        sim.clear_received();
        (sim.*c.fault)();
        EXPECT_EQ(hopper_dispense(&port, 3), 0);
        EXPECT_EQ(hopper_remaining_coin(&port), 0);
        EXPECT_EQ(sim.received(), c.wire);
        EXPECT_EQ(sim.paid_out(), paid);
        EXPECT_EQ(sim.payouts(), payouts);  // the device never saw a start
    }
    // Each fault was armed once, across the two cases.
    EXPECT_EQ(sim.lost_prepares(), 1);
    EXPECT_EQ(sim.lost_starts(), 1);
}

TEST_F(HopperTest, EmptyingPaysEveryCoin) {
    sim.load(120);
    EXPECT_EQ(hopper_dispense_all(&port), 1);
    EXPECT_EQ(sim.coins(), 0);
    EXPECT_EQ(hopper_remaining_coin(&port), 380);
    EXPECT_EQ(sim.received(), (Bytes{0x81, 0x4A, 0x10, 0x70, 0x71}));
    EXPECT_TRUE(logged("hopper_dispense_all(0x81,0x4A): i=0 rx_data= 2\n"));
}

TEST_F(HopperTest, ResetEntersCommandModeFirst) {
    // Status reports not ready until one reset has been received, so the first hopper_status fails
    // and the one after hopper_reset succeeds.
    sim.ready_after_resets(1);
    EXPECT_EQ(hopper_status(&port), 0);
    EXPECT_TRUE(logged("hopper_status(0x80): i=0 rx_data= 0\n"));
    EXPECT_EQ(hopper_reset(&port), 1);
    EXPECT_TRUE(logged("hopper_enter_mode: status=1\n"));
    EXPECT_EQ(hopper_status(&port), 1);
    // 0x70 goes out before the reset byte 0x73, which shows that the reset enters command mode
    // first.
    EXPECT_EQ(sim.received(), (Bytes{0x80, 0x70, 0x73, 0x80}));
}

TEST(Hopper, SilentHopperFailsEveryExchangeAfterItsPolls) {
    ScriptedHopper h({});
    velto_test::clear_log();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(hopper_status(&h.port), 0);
    long long ms = velto_test::ms_since(start);
    EXPECT_GE(ms, 2000);  // 100 ms, then 20 polls 100 ms apart
    EXPECT_LT(ms, 3500);
    EXPECT_EQ(hopper_reset(&h.port), 0);
    EXPECT_TRUE(logged("hopper_enter_mode: status=0\n"));
    // Error code and remaining coins stop at command mode: no 0x72 or 0x71 goes out.
    EXPECT_EQ(hopper_error_code(&h.port), -1);
    EXPECT_EQ(hopper_remaining_coin(&h.port), -1);
    // One status poll, then one failed 0x70 each for reset, error code and remaining coins; none
    // of them goes further.
    EXPECT_EQ(h.received(), (Bytes{0x80, 0x70, 0x70, 0x70}));
}

// Answers a hopper may give, and how the driver judges them.
struct AnswerCase {
    const char *name;
    std::map<std::uint8_t, Bytes> answers;
    // The driver call under test, and the value it must return for this answer table.
    int (*call)(MyPort *);
    int result;
};
void PrintTo(const AnswerCase &c, std::ostream *os) {
    *os << c.name;
}

class HopperAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// Wraps a five-coin dispense in the int(MyPort *) shape that AnswerCase::call expects.
int dispense5(MyPort *p) {
    return hopper_dispense(p, 5);
}

TEST_P(HopperAnswerTest, Judged) {
    const AnswerCase &c = GetParam();
    ScriptedHopper h(c.answers);
    EXPECT_EQ(c.call(&h.port), c.result) << c.name;
}

// These answers show where the driver looks. For status, 0x02 counts only as the first byte, while
// the dispense prepare accepts it in either byte. For accept, a 0x3E finish counts only as the
// second byte. Remaining coins is read big-endian from two bytes, so 0x01 0x2C is 300, and one
// byte gives -1. The error code is returned as the raw byte.
INSTANTIATE_TEST_SUITE_P(
    Answers, HopperAnswerTest,
    ::testing::Values(
        AnswerCase{"status_ready_first_byte", {{0x80, {0x02, 0x00}}}, hopper_status, 1},
        AnswerCase{"status_ready_second_byte", {{0x80, {0x00, 0x02}}}, hopper_status, 0},
        AnswerCase{"mode_wrong_byte", {{0x70, {0x13}}}, hopper_enter_mode, 0},
        AnswerCase{
            "dispense_any_byte_02", {{0x81, {0x00, 0x02}}, {0x10, {0x5E, 0x3E}}}, dispense5, 1},
        AnswerCase{"dispense_not_prepared", {{0x81, {0x00}}, {0x10, {0x5E, 0x3E}}}, dispense5, 0},
        AnswerCase{"accept_started_and_finished", {{0x10, {0x5E, 0x3E}}}, hopper_accept, 1},
        AnswerCase{"accept_finished_second_byte", {{0x10, {0x00, 0x3E}}}, hopper_accept, 1},
        // Started, then a report that is not the finish: the payout did not end well.
        AnswerCase{"accept_started_then_other", {{0x10, {0x5E, 0x21}}}, hopper_accept, 0},
        AnswerCase{"accept_two_bytes_neither", {{0x10, {0x00, 0x00}}}, hopper_accept, 0},
        AnswerCase{"accept_one_byte_not_started", {{0x10, {0x3E}}}, hopper_accept, 0},
        AnswerCase{"remaining_two_bytes",
                   {{0x70, {0x12}}, {0x71, {0x01, 0x2C}}},
                   hopper_remaining_coin,
                   300},
        AnswerCase{
            "remaining_one_byte", {{0x70, {0x12}}, {0x71, {0x01}}}, hopper_remaining_coin, -1},
        AnswerCase{"error_code", {{0x70, {0x12}}, {0x72, {0xA7}}}, hopper_error_code, 0xA7}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Hopper, ErrorCodeWithoutCommandModeSendsNoQuery) {
    // 0x70 is answered with 0x00, which is not accepted as command mode, so 0x72 is never sent.
    ScriptedHopper h({{0x70, {0x00}}, {0x72, {0x05}}});
    EXPECT_EQ(hopper_error_code(&h.port), -1);
    EXPECT_EQ(h.received(), (Bytes{0x70}));
}

TEST(Hopper, StartedPayoutWaitsForItsFinishReport) {
    // 0x5E at once, 0x3E 1.5 s later: well within the ten seconds.
    ScriptedDevice dev([](ScriptedDevice &d, const Bytes &chunk) {
        // Only the start command (0x10) gets an answer; every other write is left unanswered.
        if (chunk[0] != 0x10) return;
        d.write(Bytes{0x5E});
        d.write_after(std::chrono::milliseconds(1500), Bytes{0x3E});
    });
    dev.start();
    MyPort port;
    // The port is opened directly rather than through hopper_init, so no setup bytes reach the
    // scripted device.
    ASSERT_EQ(port.open(dev.path().c_str(), 2), 1);
    velto_test::clear_log();
    EXPECT_EQ(hopper_accept(&port), 1);
    bool second = false;
    for (const std::string &m : velto_test::log_messages()) {
        // The finish must be logged with poll index 1 and payload 3e.
        second = second ||
                 (m.rfind("hopper_accept(2nd): i=1", 0) == 0 && m.find("rx_data= 3e\n") != m.npos);
    }
    EXPECT_TRUE(second);
}

TEST(Hopper, StalledPayoutGivesUpAfterTenSeconds) {
    HopperSim sim;
    // After the start answer the simulator never sends a finish report, so the dispense can only
    // end through the driver's ten-second wait.
    sim.load(10).stall_after_start();
    char path[64];
    std::snprintf(path, sizeof path, "%s", sim.path().c_str());
    MyPort port;
    ASSERT_EQ(hopper_init(&port, path), 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(hopper_dispense(&port, 4), 0);
    long long ms = velto_test::ms_since(start);
    EXPECT_GE(ms, 10000);
    EXPECT_LT(ms, 13500);
}

}  // namespace
