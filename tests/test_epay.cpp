// The card terminal link against the terminal model: request acknowledgement and
// retries, response framing, LRC checks, rejected frames, over-long input and the
// response budget.
#include <string>
#include <thread>

#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/edc_sim.h"

namespace {

using std::chrono::milliseconds;
using velto_sim::Bytes;
using velto_sim::EdcSim;

constexpr std::uint8_t ETX = 0x03, ACK = 0x06, NAK = 0x15;

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A terminal model on the EDC slot of the configuration; the port opened as the
// initialisation entries open it.
class EpayLinkTest : public velto_test::DataRootTest {
  protected:
    void SetUp() override {
        velto_sim::DevicePaths d;
        d.epay = edc.path();
        root.write_config(d);
        init_config();
        ASSERT_EQ(epay_init(&Comport_epay), 1);
    }

    // Sends a type-22 payment record and, once acknowledged, waits for the response as
    // the payment entry does.
    int exchange(int budget) {
        char rec[601];
        get_epay_command(22, 150, rec);
        record = rec;
        if (PutReq(600, reinterpret_cast<unsigned char *>(rec)) != 1) return -100;
        ReSetPortInfo();
        return getRsp(budget);
    }

    // Counts "b b" pairs sent by the kiosk after its request frame.
    int pairs_after_request(std::uint8_t b) {
        Bytes rx = edc.received();
        std::size_t i = rx.size();
        for (std::size_t k = 0; k < rx.size(); ++k) {
            if (rx[k] == ETX) {
                i = k + 2;  // past the LRC
                break;
            }
        }
        int n = 0;
        for (; i + 1 < rx.size(); i += 2) n += (rx[i] == b && rx[i + 1] == b) ? 1 : 0;
        return n;
    }

    std::string record;
    EdcSim edc;
};

// --- sending a request ---

struct AckCase {
    const char *name;
    std::function<void(EdcSim &)> setup;
    int result;
    std::size_t sends;
    const char *trace;  // a line the acknowledgement wait prints
};

void PrintTo(const AckCase &c, std::ostream *os) {
    *os << c.name;
}

class EpayPutReqTest : public EpayLinkTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(EpayPutReqTest, SendsUntilAcknowledged) {
    const AckCase &c = GetParam();
    c.setup(edc);
    char rec[601];
    get_epay_command(22, 150, rec);
    testing::internal::CaptureStdout();
    int r = PutReq(600, reinterpret_cast<unsigned char *>(rec));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, c.result);
    EXPECT_NE(out.find(c.trace), std::string::npos) << out;

    // Every send is the same whole frame, on a line set to 7E1.
    Bytes expected = EdcSim::frame(std::string(rec, 600));
    auto frames = edc.requests();
    ASSERT_EQ(frames.size(), c.sends);
    for (const auto &f : frames) EXPECT_EQ(f, expected);
    EXPECT_EQ(edc.line_check(), EdcSim::LineCheck::SevenEven);
    if (c.sends > 1) {
        EXPECT_NE(out.find("\tSend Data to EDC - (retry 1 time)["), std::string::npos);
    }
    if (c.result == 0) {
        EXPECT_EQ(out.substr(out.size() - 1), "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, EpayPutReqTest,
    ::testing::Values(
        AckCase{"ack", [](EdcSim &) {}, 1, 1, " -> got [06-06](2)[06-06]\n -> got ACK(2)\n"},
        AckCase{"ack_after_noise", [](EdcSim &e) { e.ack_style(EdcSim::AckStyle::NoisyAck); }, 1, 1,
                " -> got [41-06](3)[06-06]\n -> got ACK2(3)\n"},
        AckCase{"nak_then_ack", [](EdcSim &e) { e.nak_first(1); }, 1, 2,
                " -> got [15-15](2)[15-15]\n -> got NAK(2)\n"},
        AckCase{"nak_every_time", [](EdcSim &e) { e.nak_first(5); }, 0, 3, " -> got NAK(2)\n"},
        AckCase{"lone_ack_is_no_ack", [](EdcSim &e) { e.ack_style(EdcSim::AckStyle::LoneAck); }, 0,
                3, " -> got [06-00](1)[00-06]\n"},
        AckCase{"silent", [](EdcSim &e) { e.ack_style(EdcSim::AckStyle::None); }, 0, 3,
                "\tWait ACK in 1.600000 secs... -> TimeOut\n"}),
    [](const ::testing::TestParamInfo<AckCase> &i) { return std::string(i.param.name); });

TEST_F(EpayLinkTest, UnansweredRequestGivesUpAfterThreeWaitsOf1600ms) {
    edc.ack_style(EdcSim::AckStyle::None);
    unsigned char data[] = "22";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(PutReq(2, data), 0);
    long long ms = velto_test::ms_since(t0);
    EXPECT_GE(ms, 3 * (50 + 1600) - 20);
    EXPECT_LT(ms, velto_test::upper_ms(3 * (50 + 1600) + 1500));
}

TEST_F(EpayLinkTest, RequestTrace) {
    unsigned char data[] = "ABCDEFGHIJKLMNOPQRSTUVWXY";  // 25 bytes: two dump lines
    testing::internal::CaptureStdout();
    ASSERT_EQ(PutReq(25, data), 1);
    std::string out = testing::internal::GetCapturedStdout();
    std::uint8_t lrc = EdcSim::lrc("ABCDEFGHIJKLMNOPQRSTUVWXY");
    char tail[64];
    std::snprintf(tail, sizeof tail, "03 %02X\n\tdelay 50000 µsecs for put req...\n", lrc);
    char send[64];
    std::snprintf(send, sizeof send, "\tSend Data to EDC [%02X]....\tdone\n", lrc);
    std::string expected = std::string(59, '-') + "\n02\n" +
                           "41 42 43 44 45 46 47 48 49 4A=4B 4C 4D 4E 4F 50 51 52 53 54\n" +
                           "55 56 57 58 59\n" + tail + send + "\tWait ACK in 1.600000 secs...";
    EXPECT_EQ(out.substr(0, expected.size()), expected);
    EXPECT_NE(out.find("\tdelay 100000 µsecs for get ack...\nread len=2\n"), std::string::npos);
    EXPECT_TRUE(ends_with(out, " -> got ACK(2)\n\t\tdone\n")) << out;
}

TEST_F(EpayLinkTest, RequestThatWouldNotFitItsFrameBufferIsNotSent) {
    std::vector<unsigned char> big(4094, 'A');
    EXPECT_EQ(PutReq(4094, big.data()), 0);
    EXPECT_EQ(PutReq(-1, big.data()), 0);
    EXPECT_EQ(PutReq(10, nullptr), 0);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(edc.received().empty());
}

// --- receiving the response ---

TEST_F(EpayLinkTest, AcceptsAFullResponseAndAcknowledgesItOnce) {
    testing::internal::CaptureStdout();
    int r = exchange(5);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(r, 1) << out;
    std::string rsp = edc.last_response();
    ASSERT_EQ(rsp.size(), 600u);
    EXPECT_EQ(rsp.substr(0, 2), "22");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(Epay_Buffer), 600), rsp);
    EXPECT_EQ(Epay_Buffer[600], 0);
    EXPECT_EQ(Epay_DataLen, 603);
    EXPECT_EQ(Epay_CurLen, 603);
    ASSERT_TRUE(edc.wait_kiosk_acks(1, milliseconds(1000)));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(edc.kiosk_acks(), 1);
    EXPECT_EQ(edc.kiosk_naks(), 0);
    EXPECT_EQ(pairs_after_request(ACK), 1);
    EXPECT_NE(out.find("\tWait Rsp in 5.0 secs...\n"), std::string::npos);
    EXPECT_NE(out.find("\tRecv lrc(602)="), std::string::npos);
    EXPECT_NE(out.find("==> send ACK\tdelay 50000 µsecs for put ack...\n"
                       "\tdelay 500 µsecs for finist ack...\n\t\t\t\tdone\n"),
              std::string::npos);
}

struct RspCase {
    const char *name;
    std::function<void(EdcSim &)> setup;
    int result;
    int data_len;  // of the accepted frame (result 1)
    int naks;      // 15 15 the kiosk sent
    int acks;      // 06 06 the kiosk sent
};

void PrintTo(const RspCase &c, std::ostream *os) {
    *os << c.name;
}

class EpayRspTest : public EpayLinkTest, public ::testing::WithParamInterface<RspCase> {};

TEST_P(EpayRspTest, ReceivesTheResponse) {
    const RspCase &c = GetParam();
    c.setup(edc);
    testing::internal::CaptureStdout();
    int r = exchange(5);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(r, c.result) << out;
    if (c.result == 1) {
        EXPECT_EQ(Epay_DataLen, c.data_len + 3);
        std::string rsp = edc.last_response();
        EXPECT_EQ(std::string(reinterpret_cast<char *>(Epay_Buffer)), rsp);
    }
    std::this_thread::sleep_for(milliseconds(300));  // let the last bytes reach the model
    EXPECT_EQ(pairs_after_request(NAK), c.naks);
    EXPECT_EQ(pairs_after_request(ACK), c.acks);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, EpayRspTest,
    ::testing::Values(
        RspCase{"noise_before_stx",
                [](EdcSim &e) {
                    e.noise_before_stx({0x41, 0x0D, 0x06});
                },
                1, 600, 0, 1},
        RspCase{"short_frame", [](EdcSim &e) { e.data_length(120); }, 1, 120, 0, 1},
        RspCase{"data_599", [](EdcSim &e) { e.data_length(599); }, 1, 599, 0, 1},
        RspCase{"split_with_pauses", [](EdcSim &e) { e.split(4, milliseconds(400)); }, 1, 600, 0,
                1},
        RspCase{"bad_lrc_then_resent", [](EdcSim &e) { e.data_length(120).bad_lrc(1); }, 1, 120, 1,
                1},
        RspCase{"three_bad_then_good", [](EdcSim &e) { e.data_length(120).bad_lrc(3); }, 1, 120, 3,
                1},
        RspCase{"four_bad_frames", [](EdcSim &e) { e.data_length(120).bad_lrc(4); }, -1, 0, 4, 0},
        RspCase{"full_frame_lrc_02", [](EdcSim &e) { e.bad_lrc(1, 0x02); }, 1, 600, 0, 1},
        RspCase{"full_frame_bad_lrc", [](EdcSim &e) { e.bad_lrc(1); }, -3, 0, 1, 0},
        RspCase{"short_frame_lrc_02", [](EdcSim &e) { e.data_length(120).bad_lrc(1, 0x02); }, 1,
                120, 1, 1},
        RspCase{"etx_at_603", [](EdcSim &e) { e.data_length(601); }, -3, 0, 0, 0},
        RspCase{"over_long", [](EdcSim &e) { e.data_length(900); }, -3, 0, 0, 0},
        RspCase{"silent", [](EdcSim &e) { e.silent_after_ack(); }, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<RspCase> &i) { return std::string(i.param.name); });

TEST_F(EpayLinkTest, NoiseBeforeTheFrameIsDroppedByteByByte) {
    edc.noise_before_stx({0x41, 0x42});
    testing::internal::CaptureStdout();
    int r = exchange(5);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(r, 1);
    EXPECT_NE(out.find("\x1bpay_Buffer[0]=41\n\x1bpay_Buffer[0]=42\n"), std::string::npos);
}

// The byte that follows a rejected frame goes with it: a resend that starts straight
// with STX loses its STX and is taken for noise.
TEST_F(EpayLinkTest, ByteAfterARejectedFrameIsDropped) {
    edc.data_length(120).bad_lrc(1).resend_lead({});
    int r = exchange(2);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(edc.responses_sent(), 2);
}

// The budget covers the whole frame: pieces 1.5 s apart each come within 2 s of the last
// one, but the frame as a whole does not.
TEST_F(EpayLinkTest, BudgetIsForTheWholeFrame) {
    edc.split(3, milliseconds(1500));
    auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    int r = exchange(2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 0);
    EXPECT_GT(Epay_CurLen, 0);
    EXPECT_NE(out.find("\t-> TimeOut\n"), std::string::npos);
    EXPECT_LT(velto_test::ms_since(t0), velto_test::upper_ms(4000));
}

TEST_F(EpayLinkTest, ZeroBudgetReturnsAtOnce) {
    ReSetPortInfo();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(getRsp(0), 0);
    EXPECT_LT(velto_test::ms_since(t0), velto_test::upper_ms(100));
}

// A terminal unplugged while the kiosk waits for its response, before its first byte or
// in the middle of the frame: the dead line reads as readable with nothing to read, and
// the wait ends with an error at once instead of spinning on it.
TEST_F(EpayLinkTest, HungUpLineEndsTheResponseWaitWithAnError) {
    for (bool mid_frame : {false, true}) {
        SCOPED_TRACE(mid_frame ? "mid-frame" : "before the frame");
        EdcSim dead;
        velto_sim::DevicePaths d;
        d.epay = dead.path();
        root.write_config(d);
        init_config();
        ASSERT_EQ(epay_init(&Comport_epay), 1);
        ReSetPortInfo();
        testing::internal::CaptureStdout();
        int r = 1;
        std::thread kiosk([&r] { r = getRsp(3); });
        if (mid_frame) {
            // The hang-up clears what the line holds, so the frame's start is left to
            // arrive before the line goes dead.
            dead.write(Bytes{0x02, 'A', 'B'});
            auto until = std::chrono::steady_clock::now() + milliseconds(2000);
            while (Epay_CurLen < 3 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(milliseconds(5));
            }
        }
        auto t0 = std::chrono::steady_clock::now();
        dead.hang_up();
        kiosk.join();
        long long ms = velto_test::ms_since(t0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, -1);
        EXPECT_LT(ms, velto_test::upper_ms(1000));
        EXPECT_NE(out.find("Read_len == 0\n"), std::string::npos) << out;
        EXPECT_EQ(Epay_CurLen, mid_frame ? 3 : 0);
    }
}

// What is already waiting is read in one go, but never taken past the frame's end: bytes
// that came in the same burst after the LRC are left for the next read, a second frame
// for the next response wait and anything else for the drain before the next command.
TEST_F(EpayLinkTest, BytesAfterTheFrameAreLeftForTheNextRead) {
    auto frame = [](const std::string &data) {
        Bytes f;
        f.reserve(data.size() + 3);  // STX, the data, ETX and the LRC
        f.push_back(0x02);
        for (char c : data) f.push_back(static_cast<std::uint8_t>(c));
        f.push_back(ETX);
        std::uint8_t lrc = 0;
        for (std::size_t i = 1; i < f.size(); ++i) lrc ^= f[i];
        f.push_back(lrc);
        return f;
    };
    Bytes burst = frame(std::string(600, 'A'));
    Bytes second = frame("22");
    burst.insert(burst.end(), second.begin(), second.end());
    burst.insert(burst.end(), {'Z', 'Z', 'Z'});
    ReSetPortInfo();
    edc.write(burst);
    std::this_thread::sleep_for(milliseconds(100));

    ASSERT_EQ(getRsp(2), 1);
    EXPECT_EQ(Epay_DataLen, 603);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(Epay_Buffer)), std::string(600, 'A'));
    ASSERT_EQ(getRsp(2), 1);
    EXPECT_EQ(Epay_DataLen, 5);
    EXPECT_STREQ(reinterpret_cast<char *>(Epay_Buffer), "22");

    testing::internal::CaptureStdout();
    cleanEDCQ();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\tgot data len=3 [5A-5A...5A-5A]\n"), std::string::npos) << out;
    EXPECT_TRUE(ends_with(out, "\tNo more Data...\n")) << out;
    EXPECT_EQ(edc.kiosk_acks(), 2);
}

// --- draining ---

TEST_F(EpayLinkTest, DrainsStaleInput) {
    edc.write(Bytes(300, 'Z'));
    std::this_thread::sleep_for(milliseconds(100));
    testing::internal::CaptureStdout();
    cleanEDCQ();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\tgot data len=255 [5A-5A...5A-5A]\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\tgot data len=45 [5A-5A...5A-5A]\n"), std::string::npos) << out;
    EXPECT_TRUE(ends_with(out, "\tgot data len=45 [5A-5A...5A-5A]\n\tNo more Data...\n")) << out;
    unsigned char buf[256];
    EXPECT_EQ(Comport_epay.recv(buf), 0);
}

TEST_F(EpayLinkTest, DrainingAQuietLineTakesOnePoll) {
    testing::internal::CaptureStdout();
    auto t0 = std::chrono::steady_clock::now();
    cleanEDCQ();
    long long ms = velto_test::ms_since(t0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Clean EDC Queue...\n\tNo more Data...\n");
    EXPECT_GE(ms, 190);
    EXPECT_LT(ms, velto_test::upper_ms(600));
}

TEST(EpayInit, FailsOnAMissingDevice) {
    velto_sim::DataRoot root;
    velto_sim::DevicePaths d;
    d.epay = root.file("no-such-tty");
    root.write_config(d);
    init_config();
    MyPort port;
    EXPECT_EQ(epay_init(&port), 0);
    EXPECT_LT(port.port_fd, 0);
}

}  // namespace
