// Serial port: line settings on a real pseudo-terminal, reads, writes and re-opening;
// the line kept to this process (never its controlling terminal, never shared, never
// inherited) and reads that stay non-waiting whatever another process set on it.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/pty_device.h"

namespace {

using velto_sim::Bytes;
using velto_sim::ScriptedDevice;
using namespace std::chrono_literals;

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
    ScriptedDevice other;  // a line of its own for the second port: a line has one holder
    MyPort port;
    int before = velto_test::open_fd_count();
    ASSERT_EQ(port.open(dev.path().c_str(), 0), 1);
    dev.park();  // the model re-arms the line between opens
    ASSERT_EQ(port.open(dev.path().c_str(), 3), 1);
    dev.park();
    ASSERT_EQ(port.open(dev.path().c_str(), 2), 1);
    dev.park();
    EXPECT_EQ(velto_test::open_fd_count(), before + 1);
    {
        MyPort scoped;
        ASSERT_EQ(scoped.open(other.path().c_str(), 0), 1);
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

// Closes every descriptor from 3 up except keep: the forked child then holds nothing of
// the parent's lines (the models' pty masters included).
void close_all_but(int keep) {
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != keep) close(fd);
    }
}

// Gives up the capability that lets an administrator open a line another process took
// exclusively, as the kiosk's host (not running as root) does not have it.
bool drop_exclusive_override() {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &head, data) != 0) return false;
    data[0].effective &= ~(1u << CAP_SYS_ADMIN);
    data[0].permitted &= ~(1u << CAP_SYS_ADMIN);
    return syscall(SYS_capset, &head, data) == 0;
}

struct ChildResult {
    int status = 0;
    std::string err;  // the child's standard error
    int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000; }
};

// Runs fn in a forked child (its exit code is fn's result) with standard error captured.
template <typename Fn>
ChildResult in_child(Fn fn) {
    int err[2];
    ChildResult r;
    if (pipe(err) != 0) return r;
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        close(err[0]);
        close(err[1]);
        _exit(fn());
    }
    close(err[1]);
    char buf[256];
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
    close(err[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

// A daemonised host is a session leader without a terminal: a line it opens must not
// become its controlling terminal, or unplugging the device (the line hangs up) would
// kill the host with SIGHUP.
TEST(Uart, HangUpOfALineDoesNotSignalTheSessionLeaderThatOpenedIt) {
    ScriptedDevice dev;
    const std::string path = dev.path();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close_all_but(ready[1]);
        setsid();
        MyPort port;
        char opened = port.open(path.c_str(), 0) == 1 ? 'o' : 'x';
        if (write(ready[1], &opened, 1) != 1) _exit(3);
        usleep(1000000);  // the line hangs up meanwhile
        _exit(0);
    }
    close(ready[1]);
    char opened = 0;
    ASSERT_EQ(read(ready[0], &opened, 1), 1);
    close(ready[0]);
    EXPECT_EQ(opened, 'o');
    dev.hang_up();
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exit code");
}

// Another process changing the line's settings after the open (stty raw sets VMIN 1)
// must not make a read wait: recv still returns at once with what is waiting. A read that
// waits would be freed by the model's late bytes, 1.5 s later.
TEST(Uart, ReadNeverWaitsWhateverAnotherProcessSetOnTheLine) {
    struct Row {
        cc_t vmin, vtime;
        int waiting;
    };
    const Row rows[] = {{1, 0, 0}, {5, 0, 0}, {5, 10, 0}, {5, 0, 2}, {5, 10, 2}};
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "VMIN " << int(row.vmin) << " VTIME " << int(row.vtime)
                                        << " waiting " << row.waiting);
        ScriptedDevice dev;
        MyPort port;
        ASSERT_EQ(port.open(dev.path().c_str(), 2), 1);
        int other = ::open(dev.path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(other, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(other, &t), 0);
        t.c_cc[VMIN] = row.vmin;
        t.c_cc[VTIME] = row.vtime;
        ASSERT_EQ(tcsetattr(other, TCSANOW, &t), 0);
        close(other);
        if (row.waiting > 0) {
            dev.write(Bytes(static_cast<size_t>(row.waiting), 0x41));
            usleep(100000);
        }
        dev.write_after(1500ms, Bytes(8, 0x55));
        unsigned char buf[255];
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(port.recv(buf), row.waiting);
        EXPECT_LT(velto_test::ms_since(t0), velto_test::upper_ms(100));
    }
}

// A device line belongs to one process: a second process cannot open it while the kiosk
// holds it (it would read the device's answers mid-exchange), and fails cleanly with
// the system's reason. Once the kiosk lets go of the line, it opens again.
TEST(Uart, ALineIsTakenExclusively) {
    ScriptedDevice dev;
    dev.start();  // the model re-arms the line between opens
    const std::string path = dev.path();
    {
        MyPort port;
        ASSERT_EQ(port.open(path.c_str(), 0), 1);
        // Without the override of the exclusive mark, and with it (root): the line's lock
        // holds a root process back too.
        for (bool keep_override : {false, true}) {
            ChildResult second = in_child([&] {
                if (!keep_override && !drop_exclusive_override()) return 3;
                MyPort other;
                return other.open(path.c_str(), 0) == 0 && other.port_fd < 0 ? 0 : 4;
            });
            EXPECT_EQ(second.code(), 0) << keep_override;
            EXPECT_EQ(second.err, path + ": Device or resource busy\n") << keep_override;
        }
        // The holder itself re-opens its line as before.
        dev.park();
        ASSERT_EQ(port.open(path.c_str(), 2), 1);
    }
    // Released by the port's destructor: another process opens it, and re-opens it.
    ChildResult later = in_child([&] {
        if (!drop_exclusive_override()) return 3;
        MyPort other;
        if (other.open(path.c_str(), 0) != 1) return 4;
        dev.park();
        return other.open(path.c_str(), 0) == 1 ? 0 : 5;
    });
    EXPECT_EQ(later.code(), 0) << later.err;
}

// Lines are not handed to the programs the library starts (hostname, sudo).
TEST(Uart, LineIsClosedInStartedPrograms) {
    ScriptedDevice dev;
    MyPort port;
    ASSERT_EQ(port.open(dev.path().c_str(), 0), 1);
    int flags = fcntl(port.port_fd, F_GETFD);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
}

}  // namespace
