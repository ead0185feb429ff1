// MyPort: one raw serial line at 9600 baud.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>

#include "base/trace.h"
#include "base/uart.h"
#include "velto/base.h"

// Constructed in this order when the library is loaded, destroyed in reverse.
MyPort Comport_printer;
MyPort Comport_bill;
MyPort Comport_coin;
MyPort Comport_hopper50;
MyPort Comport_hopper10;
MyPort Comport_hopper5;
MyPort Comport_hopper1;
MyPort Comport_epay;
MyPort Comport_qrcode;

namespace {

constexpr int kMaxRead = 255;  // one read hands back at most this many bytes

// Gives the line back: its exclusive hold is released first, so that the line opens
// again (by this port or another process) even where the line outlives the descriptor,
// as a pseudo-terminal held by its other side does.
void release_line(int fd) {
    (void)ioctl(fd, TIOCNXCL);  // best effort: the descriptor is closed either way
    ::close(fd);
}

// Prints the system error for path as perror does, keeping errno for the caller (a
// tool tells a line held by another process, EBUSY, from a missing one).
void report_open_error(const char *path) {
    int saved = errno;
    velto::trace_error(path);
    errno = saved;
}

}  // namespace

MyPort::MyPort() : port_fd(-1) {}

MyPort::~MyPort() {
    if (port_fd >= 0) release_line(port_fd);
}

int MyPort::open(const char *path, int mode) {
    if (port_fd != -1) {
        if (port_fd >= 0) release_line(port_fd);
        port_fd = -1;
    }
    // O_NOCTTY: a host running as a daemon (a session leader without a terminal) must not
    // get the line as its controlling terminal, or a device unplugged (the line hangs up)
    // would end the host with SIGHUP. O_CLOEXEC: the programs the library starts
    // (hostname, sudo) get no device line. The descriptor stays blocking for writes.
    port_fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port_fd < 0) {
        report_open_error(path);
        return 0;
    }
    // The line is this process's alone while it is open: a second process that opened it
    // would read the device's answers in the middle of an exchange (or change its
    // settings). Its open then fails with EBUSY.
    // TIOCEXCL does not hold a process with CAP_SYS_ADMIN back, and a kiosk service
    // often runs as root; an exclusive advisory lock on the line holds every program
    // that opens lines this way (a second kiosk process, velto-check), root or not.
    int held = ioctl(port_fd, TIOCEXCL);
    if (held == 0 && flock(port_fd, LOCK_EX | LOCK_NB) != 0) {
        held = -1;
        if (errno == EWOULDBLOCK) errno = EBUSY;
    }
    if (held != 0) {
        report_open_error(path);
        // Closed without TIOCNXCL: the exclusive mark belongs to the line's holder.
        ::close(port_fd);
        port_fd = -1;
        return 0;
    }

    termios tio{};
    tcgetattr(port_fd, &tio);
    cfmakeraw(&tio);
    tio.c_iflag &= ~(IXON | IXOFF);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~CSIZE;
    tio.c_cflag |= (mode == velto::kLine7E1) ? CS7 : CS8;
    tio.c_cflag &= ~CSTOPB;
    constexpr int kModeUnused = 1;  // accepted, used by no device: even parity like 8E1
    if (mode == kModeUnused || mode == velto::kLine8E1 || mode == velto::kLine7E1) {
        tio.c_cflag |= PARENB;
        tio.c_cflag &= ~PARODD;
    } else {
        tio.c_cflag &= ~PARENB;
    }
    tio.c_cc[VTIME] = 0;  // reads return at once with whatever is waiting
    tio.c_cc[VMIN] = 0;

    if (tcsetattr(port_fd, TCSAFLUSH, &tio) != 0) {
        report_open_error(path);
        release_line(port_fd);
        port_fd = -1;
        return 0;
    }
    velto::trace("fd=%d\n", port_fd);
    return 1;
}

int MyPort::send(unsigned char *data, int len) {
    if (port_fd < 0) return -1;
    if (len < 0 || (data == nullptr && len > 0)) return -1;
    int n = static_cast<int>(::write(port_fd, data, static_cast<size_t>(len)));
    if (n < 0) velto::trace_puts("UART TX error");
    return n;
}

int MyPort::recv(unsigned char *buf) {
    if (port_fd < 0) return -1;
    // The read never waits, even when another process changed the line's settings after
    // the open (stty raw sets a minimum count of 1): the descriptor is made non-blocking
    // for this one read only, so that send keeps its blocking write. A non-blocking read
    // hands back whatever is waiting, fewer bytes than the minimum count included; with
    // nothing waiting it fails with EAGAIN, which is 0 bytes here. The port has one
    // caller at a time, so no write runs between the two flag changes.
    int flags = fcntl(port_fd, F_GETFL);
    if (flags < 0) return -1;
    if ((flags & O_NONBLOCK) == 0 && fcntl(port_fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    ssize_t n = ::read(port_fd, buf, kMaxRead);
    int read_errno = errno;
    if ((flags & O_NONBLOCK) == 0) (void)fcntl(port_fd, F_SETFL, flags);
    if (n < 0 && (read_errno == EAGAIN || read_errno == EWOULDBLOCK)) return 0;
    errno = read_errno;
    return static_cast<int>(n);
}
