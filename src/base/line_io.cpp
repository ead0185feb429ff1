// The serial-line layer shared by every device driver.
#include "base/line_io.h"

#include <poll.h>
#include <termios.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velto {

namespace {

// Sleeps the whole of us, also when a signal cuts the sleep short.
void sleep_us(long long us) {
    if (us <= 0) return;
    timespec left{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

// One look at fd within timeout_ms (0: at once). 1 readable or hung up, 0 nothing,
// -1 failed; EINTR is returned as -2 for the caller to look again.
int poll_once(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return (p.revents & POLLNVAL) != 0 ? -1 : 1;
    if (r == 0) return 0;
    return errno == EINTR ? -2 : -1;
}

}  // namespace

void pause_us(long long us) {
    if (velto_test_pause != nullptr && velto_test_pause(us) != 0) return;
    sleep_us(us);
}

void pause_ms(int ms) {
    pause_us(static_cast<long long>(ms) * 1000LL);
}

void pause_s(int s) {
    pause_us(static_cast<long long>(s) * 1000000LL);
}

int line_write(MyPort *port, const unsigned char *bytes, int len) {
    if (port == nullptr) return -1;
    // MyPort::send takes a mutable pointer but never writes through it.
    return port->send(const_cast<unsigned char *>(bytes), len);
}

bool line_send(MyPort *port, const unsigned char *bytes, int len) {
    return line_write(port, bytes, len) == len;
}

int line_read(MyPort *port, unsigned char *buf) {
    if (port == nullptr) return -1;
    return port->recv(buf);
}

void line_discard(MyPort *port) {
    unsigned char scrap[kRecvSize];
    line_read(port, scrap);
}

void line_flush_input(MyPort *port) {
    if (port != nullptr && port->port_fd >= 0) tcflush(port->port_fd, TCIFLUSH);
}

void line_flush_output(MyPort *port) {
    if (port != nullptr && port->port_fd >= 0) tcflush(port->port_fd, TCOFLUSH);
}

// Uses poll rather than select, so that any descriptor number works.
int line_wait_readable(MyPort *port, const Deadline &until) {
    const int fd = port != nullptr ? port->port_fd : -1;
    if (fd < 0) return -1;
    if (velto_test_pause != nullptr) {
        // A program that takes the pauses itself is asked to take this wait too, once,
        // if nothing is waiting yet. A signal during a look only means look again: it
        // must not send such a program into the real wait.
        int r = poll_once(fd, 0);
        while (r == -2) r = poll_once(fd, 0);
        if (r == 0 && velto_test_pause(until.left_us()) != 0) {
            r = poll_once(fd, 0);
            while (r == -2) r = poll_once(fd, 0);
            return r;
        }
        if (r == 1 || r == -1) return r;
    }
    for (;;) {
        int r = poll_once(fd, until.poll_ms());  // never wakes early
        if (r == -2) continue;                   // a signal: wait for the rest
        return r;
    }
}

int LineReader::wait_readable(const Deadline &until) {
    if (held() > 0) return 1;
    return line_wait_readable(&port_, until);
}

int LineReader::next(unsigned char *b) {
    if (held() == 0) {
        pos_ = 0;
        len_ = 0;
        int n = line_read(&port_, buf_);
        if (n < 0) return -1;
        if (n == 0) return 0;
        len_ = n;
    }
    *b = buf_[pos_++];
    return 1;
}

int LineReader::read(unsigned char *buf) {
    int n = held();
    if (n == 0) return line_read(&port_, buf);
    std::memcpy(buf, buf_ + pos_, static_cast<std::size_t>(n));
    pos_ = 0;
    len_ = 0;
    // What is waiting on the line follows the held bytes, up to one read's 255 in all.
    if (n < kRecvSize && port_.port_fd >= 0) {
        unsigned char more[kRecvSize];
        int m = line_read(&port_, more);
        if (m > kRecvSize - n) {
            // Bytes that do not fit this read stay held for the next one.
            const int fit = kRecvSize - n;
            std::memcpy(buf + n, more, static_cast<std::size_t>(fit));
            std::memcpy(buf_, more + fit, static_cast<std::size_t>(m - fit));
            len_ = m - fit;
            return kRecvSize;
        }
        if (m > 0) {
            std::memcpy(buf + n, more, static_cast<std::size_t>(m));
            n += m;
        }
    }
    return n;
}

void log_rx_bytes(const char *head, const unsigned char *bytes, int len) {
    // The head, then at most 2 x 255 bytes as " ff", then "\n": well inside one line.
    char line[2048];
    int used = std::snprintf(line, sizeof line, "%s", head);
    for (int i = 0; i < len && used > 0 && used < static_cast<int>(sizeof line) - 5; ++i) {
        used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), " %x",
                              bytes[i]);
    }
    if (used < 0) used = 0;
    if (used > static_cast<int>(sizeof line) - 2) used = static_cast<int>(sizeof line) - 2;
    line[used] = '\n';
    line[used + 1] = '\0';
    write_log(line);
}

}  // namespace velto
