// QR code scanner: the six command frames on the wire, the answer wait, and the timed
// read against the scanner model.
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/qr_scanner.h"

namespace {

using velto_sim::Bytes;
using velto_sim::QrScannerSim;
using Setting = QrScannerSim::Setting;
using namespace std::chrono_literals;

class QrcodeTest : public velto_test::DataRootTest {
  protected:
    void SetUp() override {
        qr.start();
        velto_sim::DevicePaths d;
        d.qrcode = qr.path();
        root.write_config(d);
        init_config();
        testing::internal::CaptureStdout();
        ASSERT_EQ(qrcode_init(&Comport_qrcode), 1);
        testing::internal::GetCapturedStdout();
    }

    // The frames the scanner received, 11 bytes each.
    std::vector<Bytes> frames() const {
        Bytes all = qr.received();
        std::vector<Bytes> out;
        for (std::size_t i = 0; i + 11 <= all.size(); i += 11) {
            out.emplace_back(all.begin() + i, all.begin() + i + 11);
        }
        return out;
    }

    std::vector<std::pair<Setting, int>> settings() const {
        std::vector<std::pair<Setting, int>> out;
        for (const auto &c : qr.commands()) out.emplace_back(c.setting, c.value);
        return out;
    }

    QrScannerSim qr;
};

TEST_F(QrcodeTest, InitOpensTheConfiguredLineAt8N1) {
    termios req{};
    ASSERT_TRUE(qr.requested_settings(req));
    EXPECT_EQ(req.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(req.c_cflag & PARENB, 0u);
    EXPECT_EQ(cfgetospeed(&req), static_cast<speed_t>(B9600));

    root.write_config({});  // every slot "disable": not a device path
    init_config();
    MyPort other;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qrcode_init(&other), 0);
    testing::internal::GetCapturedStderr();
}

struct CommandCase {
    int (*fn)(MyPort *);
    Bytes frame;
    const char *label;
};

TEST_F(QrcodeTest, EachCommandSendsItsFrameAndReportsTheAnswer) {
    const CommandCase cases[] = {
        {qrcode_lighton, {0x57, 0, 0x04, 0, 1, 0, 0x01, 0x47, 0x05, 0x50, 0x41}, "Recv(Lighton): "},
        {qrcode_lightoff,
         {0x57, 0, 0x04, 0, 1, 0, 0x02, 0x07, 0x04, 0x50, 0x41},
         "Recv(Lightoff): "},
        {qrcode_targeton,
         {0x57, 0, 0x06, 0, 1, 0, 0x01, 0x3E, 0xC5, 0x50, 0x41},
         "Recv(Targeton): "},
        {qrcode_targetoff,
         {0x57, 0, 0x06, 0, 1, 0, 0x02, 0x7E, 0xC4, 0x50, 0x41},
         "Recv(Targeton): "},
        {qrcode_start, {0x57, 0, 0x76, 0, 1, 0, 0x01, 0x7F, 0x0E, 0x50, 0x41}, "Recv(Start): "},
        {qrcode_stop, {0x57, 0, 0x76, 0, 1, 0, 0x00, 0xBE, 0xCE, 0x50, 0x41}, "Recv(Stop): "},
    };
    qr.answer({0x02, 0xA5});
    for (const auto &c : cases) {
        // The check bytes are the CRC-16/ARC of the first seven, low byte first.
        unsigned short crc = velto_sim::crc16_arc(c.frame.data(), 7);
        EXPECT_EQ(c.frame[7], crc & 0xFF) << c.label;
        EXPECT_EQ(c.frame[8], crc >> 8) << c.label;

        qr.clear_received();
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.fn(&Comport_qrcode), 1) << c.label;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.label) + "02 A5 \n");
        EXPECT_EQ(qr.received(), c.frame) << c.label;
    }
    // The model understood every frame and ended with everything switched off.
    for (const auto &cmd : qr.commands()) EXPECT_TRUE(cmd.crc_ok);
    EXPECT_FALSE(qr.illumination() || qr.aimer() || qr.scanning());
}

TEST_F(QrcodeTest, SilentScannerGivesUpAfterThreeReads) {
    qr.silent();
    testing::internal::CaptureStdout();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qrcode_targeton(&Comport_qrcode), 0);
    long long ms = velto_test::ms_since(t0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "qrcode_targeton: recv(second)\nqrcode_targeton: recv(third)\n");
    EXPECT_GE(ms, 590);
    EXPECT_LT(ms, 1000);

    MyPort closed;  // a line that is not open: no answer either, nothing written
    testing::internal::CaptureStdout();
    EXPECT_EQ(qrcode_stop(&closed), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(qrcode_stop(nullptr), 0);
}

TEST_F(QrcodeTest, StaleInputIsDiscardedBeforeACommand) {
    qr.write(Bytes{0xEE, 0xEE, 0xEE});
    usleep(50000);  // let the stale bytes reach the library's side of the line
    testing::internal::CaptureStdout();
    EXPECT_EQ(qrcode_lighton(&Comport_qrcode), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Recv(Lighton): 06 \n");
}

TEST_F(QrcodeTest, ReadReturnsTheCodeUpToCrLfAndSwitchesTheScannerOff) {
    qr.present("ABC");
    char out[256];
    std::memset(out, 'x', sizeof out);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ruva_read_qrcode(5, out), 0);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(out, "ABC");
    EXPECT_NE(printed.find("Recv(Start): 41 42 43 00 00 \n"), std::string::npos) << printed;
    const std::vector<std::pair<Setting, int>> want = {
        {Setting::Illumination, 1}, {Setting::Aimer, 1}, {Setting::Scanning, 1},
        {Setting::Illumination, 2}, {Setting::Aimer, 2}, {Setting::Scanning, 0}};
    EXPECT_EQ(settings(), want);
    EXPECT_FALSE(qr.illumination() || qr.aimer() || qr.scanning());
}

TEST_F(QrcodeTest, ReadKeepsOnlyTheFirstPieceOfASplitCode) {
    qr.present_split("PARK-", "0042");
    char out[256] = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(ruva_read_qrcode(5, out), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(out, "PARK-");
}

TEST_F(QrcodeTest, ReadOfAnOverlongCodeStaysInside256Bytes) {
    // One read hands back at most 255 bytes: the area gets those and a NUL.
    qr.present(std::string(400, 'Q'));
    char out[256 + 8];
    std::memset(out, 'x', sizeof out);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ruva_read_qrcode(5, out), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string(out), std::string(255, 'Q'));
    EXPECT_EQ(std::string(out + 256, 8), std::string(8, 'x'));
}

TEST_F(QrcodeTest, TimeoutOfZeroGivesUpAtOnceAndLeavesTheAimerOn) {
    qr.present("TOO-LATE").read_delay(std::chrono::seconds(3));
    char out[256] = {};
    testing::internal::CaptureStdout();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ruva_read_qrcode(0, out), -1);
    long long ms = velto_test::ms_since(t0);
    testing::internal::GetCapturedStdout();
    // Three switch-on commands and two switch-off commands of about 200 ms each, the
    // two settling pauses, and no polling.
    EXPECT_LT(ms, 1800);
    const std::vector<std::pair<Setting, int>> want = {{Setting::Illumination, 1},
                                                       {Setting::Aimer, 1},
                                                       {Setting::Scanning, 1},
                                                       {Setting::Illumination, 2},
                                                       {Setting::Scanning, 0}};
    EXPECT_EQ(settings(), want);
    EXPECT_TRUE(qr.aimer());
    EXPECT_EQ(out[0], '\0');
}

TEST_F(QrcodeTest, TimeLimitCountsWholeSecondsOfPolling) {
    char out[256] = {};
    testing::internal::CaptureStdout();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ruva_read_qrcode(2, out), -1);
    long long ms = velto_test::ms_since(t0);
    testing::internal::GetCapturedStdout();
    // About 1.5 s of commands and pauses around 1 to 2 s of polling.
    EXPECT_GE(ms, 1000 + 1300);
    EXPECT_LT(ms, 2000 + 2500);
}

TEST_F(QrcodeTest, NullOutputAreaIsRefusedWithoutTouchingTheScanner) {
    EXPECT_EQ(ruva_read_qrcode(5, nullptr), -1);
    usleep(50000);
    EXPECT_TRUE(qr.received().empty());
}

// In a child started by SteppedClockChild("read-qrcode"): one read with a 2 s limit on
// the configured scanner; the result and the wall clock's second when it came back go
// to read.txt in the data root.
class ReadQrcodeChild : public ::testing::Environment {
  public:
    void SetUp() override {
        if (velto_test::child_job() != "read-qrcode") return;
        init_config();
        if (qrcode_init(&Comport_qrcode) != 1) _exit(3);
        char out[256] = {};
        int result = ruva_read_qrcode(2, out);
        const char *root = std::getenv("VELTO_DATA_ROOT");
        std::ofstream(std::string(root != nullptr ? root : ".") + "/read.txt")
            << result << " " << std::time(nullptr) << "\n";
        std::fflush(stdout);
        _exit(0);
    }
};
::testing::Environment *const read_qrcode_child =
    ::testing::AddGlobalTestEnvironment(new ReadQrcodeChild);

// A step of the wall clock during the wait, an hour back (as NTP corrects a kiosk clock
// that ran fast) or an hour forward, neither holds the kiosk for the hour nor cuts the
// customer's time short: a silent scanner gives -1 after the 2 s limit. The read runs in
// a child whose wall clock the test steps; the scanner sees when polling ended (the
// switch-off frame).
TEST(QrcodeAcrossWallClockSteps, TimeLimitHoldsWhenTheWallClockSteps) {
    const std::string why = velto_test::SteppedClockChild::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    for (long offset : {-3600L, +3600L}) {
        SCOPED_TRACE("wall clock stepped by " + std::to_string(offset) + " s");
        velto_sim::DataRoot root;
        QrScannerSim qr;
        qr.silent();
        qr.start();
        velto_sim::DevicePaths d;
        d.qrcode = qr.path();
        root.write_config(d);
        velto_test::SteppedClockChild child("read-qrcode", root.path());

        // Illumination, aimer, scanning start: three frames. Each goes unanswered for
        // 600 ms, and polling starts 200 ms after the last; the step comes 200 ms into it.
        ASSERT_TRUE(qr.wait_received(3 * 11, 10s)) << "the child did not switch the scanner on";
        auto scanning = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(1s);
        child.set_offset(offset);
        bool ended = qr.wait_received(4 * 11, 6s);
        long long ms = velto_test::ms_since(scanning);
        if (!ended) {
            ADD_FAILURE() << "polling still ran 7 s after scanning started";
            continue;
        }
        // 800 ms, then 1 to 2 s of polling counted in whole seconds.
        EXPECT_GE(ms, 800 + 1000 - 50);
        EXPECT_LT(ms, velto_test::upper_ms(800 + 2000 + 700));

        int status = 0;
        EXPECT_TRUE(child.wait(5s, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        int result = 0;
        long long wall = 0;
        std::istringstream(root.read("read.txt")) >> result >> wall;
        EXPECT_EQ(result, -1);
        // The child's wall clock did stand stepped.
        EXPECT_NEAR(static_cast<double>(wall), static_cast<double>(std::time(nullptr) + offset),
                    5.0);
        const std::vector<std::pair<Setting, int>> want = {{Setting::Illumination, 1},
                                                           {Setting::Aimer, 1},
                                                           {Setting::Scanning, 1},
                                                           {Setting::Illumination, 2},
                                                           {Setting::Scanning, 0}};
        std::vector<std::pair<Setting, int>> got;
        for (const auto &c : qr.commands()) got.emplace_back(c.setting, c.value);
        EXPECT_EQ(got, want);
    }
}

}  // namespace
