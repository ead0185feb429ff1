// MyPort: one raw serial line at 9600 baud.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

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
}

MyPort::MyPort() : port_fd(-1) {}

MyPort::~MyPort() {
    if (port_fd != -1) ::close(port_fd);
}

int MyPort::open(const char *path, int mode) {
    if (port_fd != -1) {
        if (port_fd >= 0) ::close(port_fd);
        port_fd = -1;
    }
    port_fd = ::open(path, O_RDWR);
    if (port_fd < 0) {
        std::perror(path);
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
    tio.c_cflag |= (mode == 3) ? CS7 : CS8;
    tio.c_cflag &= ~CSTOPB;
    if (mode == 1 || mode == 2 || mode == 3) {
        // Mode 1 is used by no device; it gets even parity like mode 2.
        tio.c_cflag |= PARENB;
        tio.c_cflag &= ~PARODD;
    } else {
        tio.c_cflag &= ~PARENB;
    }
    tio.c_cc[VTIME] = 0;  // reads return at once with whatever is waiting
    tio.c_cc[VMIN] = 0;

    if (tcsetattr(port_fd, TCSAFLUSH, &tio) != 0) {
        std::perror(path);
        ::close(port_fd);
        port_fd = -1;
        return 0;
    }
    std::printf("fd=%d\n", port_fd);
    return 1;
}

int MyPort::send(unsigned char *data, int len) {
    if (port_fd < 0) return -1;
    if (len < 0 || (data == nullptr && len > 0)) return -1;
    int n = static_cast<int>(::write(port_fd, data, static_cast<size_t>(len)));
    if (n < 0) std::puts("UART TX error");
    return n;
}

int MyPort::recv(unsigned char *buf) {
    if (port_fd < 0) return -1;
    return static_cast<int>(::read(port_fd, buf, kMaxRead));
}
