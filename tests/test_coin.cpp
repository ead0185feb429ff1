// Coin acceptor driver against the acceptor model on a pseudo-terminal.
#include <cstdio>
#include <cstring>

#include "base/device_table.h"
#include "cash_support.h"
#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/coin_acceptor.h"

namespace {

using velto_sim::Bytes;
using velto_sim::CoinAcceptorSim;
using velto_test::settle;

// Coin codes as the model puts them in a report's fourth byte. The polls count code 3 as 10 and
// code 4 as 50, and leave code 5 uncounted.
constexpr std::uint8_t kCode10 = 3;
constexpr std::uint8_t kCode50 = 4;

// Copies the bytes the driver kept between polls, so a test can check exactly what an unfinished
// or unrecognised report left behind.
Bytes carry_over() {
    return Bytes(rx_coin_buffer, rx_coin_buffer + rx_coin_buffer_len);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class CoinTest : public velto_test::DataRootTest {
  protected:
    void SetUp() override {
        // The carry-over is global and outlives each test, so a half report left by an earlier
        // test would otherwise complete here and be counted.
        rx_coin_buffer_len = 0;
        velto::set_device_path(velto::Device::Coin, sim.path().c_str());
        ASSERT_EQ(coin_init(&port), 1);
    }

    // One poll after the bytes written so far have crossed the line.
    int poll() {
        // Bytes the model writes need time to cross the pseudo-terminal. Without the wait, a poll
        // can find nothing and return 0.
        settle();
        return coin_polling(&port);
    }

    CoinAcceptorSim sim;
    MyPort port;
};

TEST_F(CoinTest, InitOpensTheConfiguredLineWithoutParity) {
    termios req{};
    ASSERT_TRUE(sim.requested_settings(req));
    EXPECT_EQ(req.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(req.c_cflag & PARENB, 0u);
}

TEST_F(CoinTest, CommandsSendTheirFramesAndCheckTheAnswer) {
    EXPECT_EQ(coin_enable(&port), 1);
    EXPECT_TRUE(sim.is_enabled());
    EXPECT_EQ(coin_status(&port), 1);
    EXPECT_EQ(coin_disable(&port), 1);
    EXPECT_FALSE(sim.is_enabled());
    EXPECT_EQ(coin_reset(&port), 1);  // disable, then enable
    EXPECT_TRUE(sim.is_enabled());
    // Each command is five bytes: 90 05, the command, 03, then the low byte of the sum of the
    // first four (0x90+0x05+0x01+0x03 = 0x99). Reset shows up as disable (02) followed by enable
    // (01).
    EXPECT_EQ(sim.received(),
              (Bytes{0x90, 0x05, 0x01, 0x03, 0x99, 0x90, 0x05, 0x11, 0x03, 0xA9, 0x90, 0x05, 0x02,
                     0x03, 0x9A, 0x90, 0x05, 0x02, 0x03, 0x9A, 0x90, 0x05, 0x01, 0x03, 0x99}));
}

TEST_F(CoinTest, SilentAcceptorFailsAfterASecondRead) {
    sim.silent(true);
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(coin_enable(&port), 0);
    EXPECT_GE(velto_test::ms_since(start), 300);
    EXPECT_EQ(coin_disable(&port), 0);
    EXPECT_EQ(coin_status(&port), 0);
    // Clearing here leaves only reset's own frames, which shows it sent one disable and no enable.
    sim.clear_received();
    EXPECT_EQ(coin_reset(&port), 0);  // stops after the failed disable
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("coin_enable: recv(second)\n"), std::string::npos);
    EXPECT_NE(out.find("coin_disable: recv(second)\n"), std::string::npos);
    EXPECT_EQ(sim.received(), (Bytes{0x90, 0x05, 0x02, 0x03, 0x9A}));
}

TEST_F(CoinTest, CoinsReadByACommandAreCountedByTheNextPoll) {
    // The acceptor reports a coin whenever it drops, so a command's read may fetch a
    // report: waiting before the command, behind its answer, or in its place. Each is
    // counted by the next poll, even when nothing new arrives.
    struct Case {
        const char *name;
        Bytes before;  // on the line before the command
        Bytes reply;   // the acceptor's reply to enable
        int result;
        int next_poll;
    };
    // The acceptor's acknowledgement, with the same sum check (0x90+0x05+0x50+0x03 = 0xE8).
    const Bytes ack = {0x90, 0x05, 0x50, 0x03, 0xE8};
    const Bytes r10 = CoinAcceptorSim::report(kCode10);
    const Bytes r50 = CoinAcceptorSim::report(kCode50);
    for (const Case &c : {Case{"ack_then_half_report", {}, cat({ack, {0x90, 0x06}}), 1, 0},
                          Case{"ack_then_report", {}, cat({ack, r10}), 1, 10},
                          Case{"report_in_place_of_ack", {}, r50, 0, 50},
                          Case{"report_waiting_before", r10, ack, 1, 10}}) {
        // Each case reads from a fresh scripted device, but the carry-over is shared, so it is
        // emptied first.
        rx_coin_buffer_len = 0;
        // Answers every chunk the driver writes with the case's reply, whatever the command.
        velto_sim::ScriptedDevice dev(
            [&](velto_sim::ScriptedDevice &d, const Bytes &) { d.write(c.reply); });
        dev.start();
        MyPort p;
        ASSERT_EQ(p.open(dev.path().c_str(), 0), 1);
        if (!c.before.empty()) dev.write(c.before);
        velto_test::settle();
        EXPECT_EQ(coin_enable(&p), c.result) << c.name;
        // In the half-report case the 90 06 stays in the carry-over, so this poll finds no
        // complete report and returns 0.
        EXPECT_EQ(coin_polling(&p), c.next_poll) << c.name;
        EXPECT_EQ(coin_polling(&p), 0) << c.name;  // and only once
    }
}

TEST_F(CoinTest, CoinDroppedAsIntakeIsSwitchedOffStillCounts) {
    ASSERT_EQ(coin_enable(&port), 1);
    sim.insert(50);
    velto_test::settle();
    // The coin's report arrives while intake is on, so disable's read fetches it and holds it for
    // the next poll.
    EXPECT_EQ(coin_disable(&port), 1);
    EXPECT_EQ(coin_polling(&port), 50);
}

// A sequence of reads and what each poll returns, with the carry-over left behind.
struct PollStep {
    Bytes line;
    int value;
};
struct PollCase {
    const char *name;
    std::vector<PollStep> steps;
    Bytes carry;  // carry-over after the last step
};
void PrintTo(const PollCase &c, std::ostream *os) {
    *os << c.name;
}

class CoinPollTest : public CoinTest, public ::testing::WithParamInterface<PollCase> {};

// A step with an empty line writes nothing but still polls. This checks that a poll with no new
// bytes keeps a split report's first part.
TEST_P(CoinPollTest, SumsCompletedReports) {
    const PollCase &c = GetParam();
    int i = 0;
    for (const PollStep &s : c.steps) {
        if (!s.line.empty()) sim.noise(s.line);
        EXPECT_EQ(poll(), s.value) << c.name << " step " << i++;
    }
    EXPECT_EQ(carry_over(), c.carry) << c.name;
}

const Bytes r10 = CoinAcceptorSim::report(kCode10);  // 90 06 12 03 03 AE
const Bytes r50 = CoinAcceptorSim::report(kCode50);  // 90 06 12 04 03 AF
const Bytes r5code = CoinAcceptorSim::report(5);

// In noise_around, the 00 FF and 13 bytes are skipped and the trailing 90 06 is kept as a possible
// report start. In unknown_code_then_coin, the kept code-5 report goes once a valid report follows
// it.
INSTANTIATE_TEST_SUITE_P(
    Reads, CoinPollTest,
    ::testing::Values(
        PollCase{"one_coin", {{{0x90, 0x06, 0x12, 0x03, 0x03, 0xAE}, 10}}, {}},
        PollCase{"two_coins_one_read", {{cat({r50, r10}), 60}}, {}},
        PollCase{
            "split_4_2",
            {{Bytes(r10.begin(), r10.begin() + 4), 0}, {}, {Bytes(r10.begin() + 4, r10.end()), 10}},
            {}},
        PollCase{"split_1_5", {{Bytes{0x90}, 0}, {Bytes(r50.begin() + 1, r50.end()), 50}}, {}},
        PollCase{"unknown_code_kept", {{r5code, 0}}, r5code},
        PollCase{"unknown_code_then_coin", {{r5code, 0}, {r10, 10}}, {}},
        PollCase{"noise_around",
                 {{cat({{0x00, 0xFF}, r10, {0x13}, r10, {0x90, 0x06}}), 20}},
                 {0x90, 0x06}},
        PollCase{"report_and_a_half",
                 {{cat({r10, Bytes(r50.begin(), r50.begin() + 3)}), 10},
                  {Bytes(r50.begin() + 3, r50.end()), 50}},
                 {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CoinTest, ModelSplitsAndJoinsReportsWithoutLosingACoin) {
    ASSERT_EQ(coin_enable(&port), 1);
    sim.insert({10, 50});
    EXPECT_EQ(poll(), 60);
    // The first poll runs before the second part of the split report arrives. It returns 0, and
    // the 100 ms settle lets the rest complete the report for 5.
    sim.insert_split(5, 2, std::chrono::milliseconds(80));
    EXPECT_EQ(poll(), 0);
    settle(100);
    EXPECT_EQ(poll(), 5);
    // Noise, one coin, an unknown code 9, then 50+50+1: the three polls must add up to 1+50+50+1 =
    // 102. Code 9 adds nothing.
    sim.noise({0x90, 0x90, 0x06}).insert(1).report_code(9).insert({50, 50, 1});
    int total = 0;
    for (int i = 0; i < 3; ++i) total += poll();
    EXPECT_EQ(total, 102);
    // The model's own total equals every poll result summed, so no coin was dropped or counted
    // twice.
    EXPECT_EQ(sim.taken_value(), 60 + 5 + 102);
}

TEST_F(CoinTest, EndlessNoiseStaysBoundedAndACoinBehindItCounts) {
    // A line that sends bytes that never form a report: the carry-over stays within the
    // poll's work area, and a real report at the end is still found.
    Bytes junk(200, 0x90);
    // 60 rounds of 200 bytes of 0x90 make 12000 bytes. The carry-over must stay at or below
    // 2048-255 = 1793 bytes every time.
    for (int i = 0; i < 60; ++i) {
        sim.noise(junk);
        EXPECT_EQ(poll(), 0);
        ASSERT_LE(rx_coin_buffer_len, 2048 - 255);
    }
    sim.noise(Bytes(r10.begin(), r10.begin() + 5));
    EXPECT_EQ(poll(), 0);
    sim.noise(Bytes{r10.back()});
    // The report, split five bytes to one, still completes behind all that junk, and nothing is
    // left over.
    EXPECT_EQ(poll(), 10);
    EXPECT_EQ(rx_coin_buffer_len, 0);
}

TEST_F(CoinTest, NothingReadLeavesTheCarryOverAlone) {
    sim.noise(Bytes(r10.begin(), r10.begin() + 3));
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(carry_over(), Bytes(r10.begin(), r10.begin() + 3));
    // A port that was never opened: polling it returns 0 and must not change the carry-over kept
    // from the real line.
    MyPort closed;
    EXPECT_EQ(coin_polling(&closed), 0);
    EXPECT_EQ(carry_over(), Bytes(r10.begin(), r10.begin() + 3));
    for (auto fn : {coin_enable, coin_disable, coin_status, coin_reset}) EXPECT_EQ(fn(&closed), 0);
}

}  // namespace
