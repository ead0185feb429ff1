// Serial port: line settings on a real pseudo-terminal, reads, writes and re-opening.
#include <termios.h>

#include <string>

#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/pty_device.h"

namespace {

using velto_sim::Bytes;
using velto_sim::ScriptedDevice;

struct ModeCase {
    int mode;
    tcflag_t size;
    bool parity;
};

class UartModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(UartModeTest, AppliesRawLineSettings) {
    const ModeCase c = GetParam();
    ScriptedDevice dev;
    dev.start();
    MyPort port;
    ASSERT_EQ(port.open(dev.path().c_str(), c.mode), 1);
    // Character size and parity as requested (a pty always runs 8N1 itself).
    termios req{};
    ASSERT_TRUE(dev.requested_settings(req));
    EXPECT_EQ(req.c_cflag & CSIZE, c.size);
    EXPECT_EQ((req.c_cflag & PARENB) != 0, c.parity);
    EXPECT_EQ(req.c_cflag & PARODD, 0u);
    EXPECT_EQ(req.c_cflag & CSTOPB, 0u);
    // Everything else as read back from the line.
    termios t = dev.line_settings();
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, UartModeTest,
                         ::testing::Values(ModeCase{0, CS8, false}, ModeCase{2, CS8, true},
                                           ModeCase{3, CS7, true}));

TEST(Uart, SendsAndReceivesBytesWithoutWaiting) {
    ScriptedDevice dev;
    dev.start();
    MyPort port;
    testing::internal::CaptureStdout();
    ASSERT_EQ(port.open(dev.path().c_str(), 0), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "fd=" + std::to_string(port.port_fd) + "\n");

    unsigned char buf[512];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(port.recv(buf), 0);  // nothing waiting: returns at once
    EXPECT_LT(velto_test::ms_since(t0), velto_test::upper_ms(50));

    unsigned char cmd[] = {0x02, 0x00, 0xff, 0x03};
    EXPECT_EQ(port.send(cmd, 4), 4);
    ASSERT_TRUE(dev.wait_received(4, std::chrono::seconds(2)));
    EXPECT_EQ(dev.received(), Bytes(cmd, cmd + 4));

    dev.write(Bytes{0x06, 0x06});
    int n = 0;
    ASSERT_TRUE(
        velto_test::wait_until([&] { return (n = port.recv(buf)) > 0; }, std::chrono::seconds(2)));
    EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x06, 0x06}));
}

TEST(Uart, ReadOfMoreThan255WaitingBytesIsSplit) {
    ScriptedDevice dev;
    MyPort port;
    ASSERT_EQ(port.open(dev.path().c_str(), 2), 1);
    dev.write(Bytes(300, 0x55));
    usleep(200000);  // let every byte reach the slave side
    unsigned char buf[300];
    EXPECT_EQ(port.recv(buf), 255);
    EXPECT_EQ(port.recv(buf), 45);
    EXPECT_EQ(port.recv(buf), 0);
}

TEST(Uart, ReopeningKeepsExactlyOneDescriptor) {
    ScriptedDevice dev;
    dev.start();
    MyPort port;
    int before = velto_test::open_fd_count();
    ASSERT_EQ(port.open(dev.path().c_str(), 0), 1);
    usleep(30000);  // the model re-arms the line between opens
    ASSERT_EQ(port.open(dev.path().c_str(), 3), 1);
    usleep(30000);
    ASSERT_EQ(port.open(dev.path().c_str(), 2), 1);
    usleep(30000);
    EXPECT_EQ(velto_test::open_fd_count(), before + 1);
    {
        MyPort scoped;
        ASSERT_EQ(scoped.open(dev.path().c_str(), 0), 1);
        EXPECT_EQ(velto_test::open_fd_count(), before + 2);
    }
    EXPECT_EQ(velto_test::open_fd_count(), before + 1);  // the destructor closed it
}

TEST(Uart, FailedOpenReportsTheSystemErrorAndLeavesThePortUnusable) {
    MyPort port;
    testing::internal::CaptureStderr();
    EXPECT_EQ(port.open("/dev/velto-no-such-device", 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "/dev/velto-no-such-device: No such file or directory\n");
    unsigned char b[255] = {1};
    testing::internal::CaptureStdout();
    EXPECT_EQ(port.send(b, 1), -1);
    EXPECT_EQ(port.recv(b), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Uart, ClosedPortAndBadArgumentsGiveMinusOne) {
    MyPort port;
    unsigned char b[255];
    EXPECT_EQ(port.port_fd, -1);
    EXPECT_EQ(port.send(b, 1), -1);
    EXPECT_EQ(port.recv(b), -1);
    ScriptedDevice dev;
    ASSERT_EQ(port.open(dev.path().c_str(), 0), 1);
    EXPECT_EQ(port.send(b, -1), -1);
    EXPECT_EQ(port.send(nullptr, 4), -1);
}

}  // namespace
