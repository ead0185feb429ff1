// Bill acceptor driver against the acceptor model on a pseudo-terminal.
#include <cstdio>
#include <cstring>
#include <functional>

#include "base/device_table.h"
#include "cash_support.h"
#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/bill_acceptor.h"

namespace {

using velto_sim::BillAcceptorSim;
using velto_sim::Bytes;
using velto_test::logged;
using velto_test::settle;

// Each test starts with a cleared log, points the bill device at the simulator's pseudo-terminal
// and opens it with bill_init. If bill_init fails, the ASSERT in SetUp stops the test before its
// body runs.
class BillTest : public velto_test::DataRootTest {
  protected:
    void SetUp() override {
        velto_test::clear_log();
        velto::set_device_path(velto::Device::Bill, sim.path().c_str());
        ASSERT_EQ(bill_init(&port), 1);
    }

    // Bytes the driver sent, once `n` have arrived (or what came within 500 ms).
    Bytes sent(std::size_t n) {
        // The wait's result is ignored on purpose. On a timeout, the bytes that did arrive are
        // returned, so the comparison fails and shows them instead of hanging.
        sim.wait_received(n, std::chrono::milliseconds(500));
        return sim.received();
    }

    BillAcceptorSim sim;
    MyPort port;
};

// The simulator records the settings the driver asked for: CS8 data bits, PARENB set and PARODD
// clear, which means even parity.
TEST_F(BillTest, InitOpensTheConfiguredLineWithEvenParity) {
    termios req{};
    ASSERT_TRUE(sim.requested_settings(req));
    EXPECT_EQ(req.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(req.c_cflag & PARENB, 0u);
    EXPECT_EQ(req.c_cflag & PARODD, 0u);

    velto::set_device_path(velto::Device::Bill, "/nonexistent/bill");
    MyPort other;
    EXPECT_EQ(bill_init(&other), 0);
}

struct ResetCase {
    const char *name;
    BillAcceptorSim::PowerUp power_up;
    int result;
    const char *log_line;
    // True in the "late" and "missing" cases, where the first read does not bring the 80 8f
    // power-up reply and bill_reset reads a second time.
    bool second_read;  // "bill_reset: recv(second)" printed
};
// Lets gtest show the case name in test names and failure output instead of the struct's raw
// contents.
void PrintTo(const ResetCase &c, std::ostream *os) {
    *os << c.name;
}

class BillResetTest : public BillTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(BillResetTest, AnswersThePowerUpMessage) {
    const ResetCase &c = GetParam();
    sim.power_up(c.power_up);
    // This byte must be dropped before the reset. If the driver read it, the logged rx_data would
    // begin with 55 and the log check would fail.
    sim.write(Bytes{0x55});  // stale byte on the line: discarded before the reset
    settle();
    testing::internal::CaptureStdout();
    EXPECT_EQ(bill_reset(&port), c.result);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(logged(c.log_line)) << c.name;
    EXPECT_EQ(out.find("bill_reset: recv(second)\n") != std::string::npos, c.second_read);
    // The driver always sends 0x30 first. It follows with 0x02 only when it received the 80 8f
    // power-up reply, so a failed reset sends one byte and a good one sends two.
    Bytes expect = c.result == 1 ? Bytes{0x30, 0x02} : Bytes{0x30};
    EXPECT_EQ(sent(expect.size()), expect);
    EXPECT_EQ(sim.resets(), 1);
}

INSTANTIATE_TEST_SUITE_P(PowerUp, BillResetTest,
                         ::testing::Values(ResetCase{"whole", BillAcceptorSim::PowerUp::Whole, 1,
                                                     "bill_reset: rx_data= 80 8f\n", false},
                                           ResetCase{"split", BillAcceptorSim::PowerUp::Split, 1,
                                                     "bill_reset: rx_data= 80 8f\n", false},
                                           ResetCase{"late", BillAcceptorSim::PowerUp::Late, 1,
                                                     "bill_reset: rx_data= 80 8f\n", true},
                                           ResetCase{"missing", BillAcceptorSim::PowerUp::Missing,
                                                     0, "bill_reset: rx_data=\n", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The reply is written only after the driver's first byte arrives. It holds the power-up pair
// reversed plus an extra byte, so bill_reset returns 0 and never sends 0x02.
TEST_F(BillTest, ResetRejectsAWrongReply) {
    sim.power_up(BillAcceptorSim::PowerUp::Missing);
    std::thread feeder([this] {
        sim.wait_received(1, std::chrono::milliseconds(1000));
        sim.write(Bytes{0x8F, 0x80, 0x11});
    });
    EXPECT_EQ(bill_reset(&port), 0);
    feeder.join();
    EXPECT_TRUE(logged("bill_reset: rx_data= 8f 80 11\n"));
    EXPECT_EQ(sent(1), (Bytes{0x30}));
}

// One poll on raw bytes from the line: the value returned and the byte sent in answer.
struct PollCase {
    const char *name;
    Bytes line;
    int value1;   // bill_polling
    int value2;   // bill_polling2
    int answer1;  // byte sent by bill_polling, -1 for none
    int answer2;
};
void PrintTo(const PollCase &c, std::ostream *os) {
    *os << c.name;
}

class BillPollTest : public BillTest, public ::testing::WithParamInterface<PollCase> {};

// Each case goes through both poll functions, with the line rewritten before each one. The closing
// bill_polling2 returning 0 proves one read took everything, including the second 81 40 in
// "trailing_bytes".
TEST_P(BillPollTest, JudgesOnlyTheFirstTwoBytes) {
    const PollCase &c = GetParam();
    struct Variant {
        int (*poll)(MyPort *);
        int value;
        int answer;
    };
    for (Variant v : {Variant{bill_polling, c.value1, c.answer1},
                      Variant{bill_polling2, c.value2, c.answer2}}) {
        sim.clear_received();
        if (!c.line.empty()) sim.write(c.line);
        settle();
        EXPECT_EQ(v.poll(&port), v.value) << c.name;
        if (v.answer < 0) {
            settle(100);
            EXPECT_TRUE(sim.received().empty()) << c.name;
        } else {
            EXPECT_EQ(sent(1), (Bytes{static_cast<std::uint8_t>(v.answer)})) << c.name;
        }
        // Every poll takes one read: nothing is left over for the next.
        EXPECT_EQ(bill_polling2(&port), 0);
    }
}

// 0x81 followed by 0x40, 0x41, 0x42 or 0x43 means 100, 200, 500 or 1000. bill_polling keeps only
// 100: it answers 0x02 and answers 0x0F to the rest. bill_polling2 answers 0x02 to all four.
// Unknown codes and the power-up pair get 0x0F and the value 0, and a lone byte gets no answer.
INSTANTIATE_TEST_SUITE_P(
    Messages, BillPollTest,
    ::testing::Values(PollCase{"nothing", {}, 0, 0, -1, -1},
                      PollCase{"single_byte", {0x81}, 0, 0, -1, -1},
                      PollCase{"note100", {0x81, 0x40}, 100, 100, 0x02, 0x02},
                      PollCase{"note200", {0x81, 0x41}, 0, 200, 0x0F, 0x02},
                      PollCase{"note500", {0x81, 0x42}, 0, 500, 0x0F, 0x02},
                      PollCase{"note1000", {0x81, 0x43}, 0, 1000, 0x0F, 0x02},
                      PollCase{"unknown_code", {0x81, 0x44}, 0, 0, 0x0F, 0x0F},
                      PollCase{"power_up", {0x80, 0x8F}, 0, 0, 0x0F, 0x0F},
                      PollCase{"trailing_bytes", {0x81, 0x40, 0x81, 0x40}, 100, 100, 0x02, 0x02}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BillTest, NotesGoThroughEscrowOneAtATime) {
    ASSERT_EQ(bill_enable(&port), 1);
    ASSERT_TRUE(
        velto_test::wait_until([&] { return sim.is_enabled(); }, std::chrono::milliseconds(500)));
    // Six notes are queued. The 40-poll bound stops the loop if the driver stops taking them.
    sim.insert(100).insert(500).insert(200).insert_code(0x47).insert(1000).insert(100);
    // bill_polling takes only NT$100 notes; everything else goes back to the customer.
    int total = 0;
    for (int i = 0; i < 40 && sim.pending() > 0; ++i) {
        total += bill_polling(&port);
        settle(20);
    }
    // Only the two 100 notes count, for 200. The other four come back in the order they were
    // inserted, 0x47 included.
    EXPECT_EQ(total, 200);
    EXPECT_EQ(sim.stacked_value(), 200);
    EXPECT_EQ(sim.returned(), (std::vector<std::uint8_t>{0x42, 0x41, 0x47, 0x43}));

    sim.insert(200).insert(1000);
    total = 0;
    for (int i = 0; i < 40 && sim.pending() > 0; ++i) {
        total += bill_polling2(&port);
        settle(20);
    }
    // bill_polling2 keeps both notes: 200 + 1000 = 1200, and the stacked total grows from 200 to
    // 1400.
    EXPECT_EQ(total, 1200);
    EXPECT_EQ(sim.stacked_value(), 1400);
}

TEST_F(BillTest, EnableAndDisableRepeatTheirByteThreeTimes) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(bill_enable(&port), 1);
    // The three sends together take at least 300 ms.
    EXPECT_GE(velto_test::ms_since(start), 300);
    EXPECT_EQ(sent(3), (Bytes{0x3E, 0x3E, 0x3E}));
    EXPECT_TRUE(sim.is_enabled());
    sim.clear_received();
    EXPECT_EQ(bill_disable(&port), 1);
    EXPECT_EQ(sent(3), (Bytes{0x5E, 0x5E, 0x5E}));
    EXPECT_FALSE(sim.is_enabled());
    // With intake disabled, the model hands the note straight back and records its code, 0x40.
    sim.insert(100);  // refused while disabled
    EXPECT_EQ(sim.returned(), (std::vector<std::uint8_t>{0x40}));
}

// Each call sends 0x0C. A 5e reply gives 0 and a 3e reply gives 1; these are the same bytes
// bill_disable and bill_enable send.
TEST_F(BillTest, StatusTellsWhetherIntakeIsEnabled) {
    EXPECT_EQ(bill_status(&port), 0);
    EXPECT_TRUE(logged("bill_status: rx_data= 5e\n"));
    sim.enabled(true);
    EXPECT_EQ(bill_status(&port), 1);
    EXPECT_TRUE(logged("bill_status: rx_data= 3e\n"));
    EXPECT_EQ(sent(2), (Bytes{0x0C, 0x0C}));
}

// This test uses no fixture. The scripted device never answers, so bill_status must give 0 and log
// nothing. After that, every bill call on a MyPort that was never opened returns 0.
TEST(Bill, SilentAcceptorAndClosedPortFail) {
    velto_sim::ScriptedDevice mute;
    mute.start();
    MyPort port;
    ASSERT_EQ(port.open(mute.path().c_str(), 2), 1);
    velto_test::clear_log();
    EXPECT_EQ(bill_status(&port), 0);
    EXPECT_TRUE(velto_test::log_messages().empty());  // no reply: nothing logged

    MyPort closed;
    for (auto fn : {bill_reset, bill_status, bill_enable, bill_disable, bill_accept, bill_reject,
                    bill_polling, bill_polling2}) {
        EXPECT_EQ(fn(&closed), 0);
    }
}

}  // namespace
