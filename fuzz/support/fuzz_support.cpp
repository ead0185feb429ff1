#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

// No pauses in the harness process (see fuzz_support.h).
extern "C" int usleep(useconds_t) {
    return 0;
}
extern "C" unsigned int sleep(unsigned int) {
    return 0;
}
extern "C" int nanosleep(const struct timespec *, struct timespec *) {
    return 0;
}

namespace velto_fuzz {

FakeLine::FakeLine(MyPort &port) : port_(port), saved_fd_(port.port_fd) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    fcntl(sv[0], F_SETFL, O_NONBLOCK);  // the library's reads never wait, as on a raw line
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    port_.port_fd = sv[0];
    device_fd_ = sv[1];
}

FakeLine::~FakeLine() {
    ::close(port_.port_fd);
    ::close(device_fd_);
    port_.port_fd = saved_fd_;
}

void FakeLine::feed(const std::uint8_t *data, std::size_t n) {
    if (n > 0) (void)::write(device_fd_, data, n);
}

void FakeLine::drain() {
    std::uint8_t buf[4096];
    while (::read(device_fd_, buf, sizeof buf) > 0) {
    }
}

std::vector<std::vector<std::uint8_t>> chunks(const std::uint8_t *data, std::size_t size) {
    std::vector<std::vector<std::uint8_t>> out;
    std::size_t i = 0;
    while (i < size) {
        std::size_t len = data[i++];
        if (len > size - i) len = size - i;
        out.emplace_back(data + i, data + i + len);
        i += len;
    }
    return out;
}

void quiet_process() {
    static bool done = false;
    if (done) return;
    done = true;
    // A memory-backed folder where there is one: harnesses that write a file per input
    // would otherwise spend most of their time waiting for the disk.
    char shm[] = "/dev/shm/velto-fuzz-XXXXXX";
    char tmp[] = "/tmp/velto-fuzz-XXXXXX";
    const char *tmpl = mkdtemp(shm) != nullptr ? shm : mkdtemp(tmp);
    if (tmpl == nullptr) std::abort();
    setenv("VELTO_DATA_ROOT", tmpl, 1);
    std::string root = tmpl;
    for (const char *d : {"/config", "/log", "/epay", "/xml"}) ::mkdir((root + d).c_str(), 0755);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

}  // namespace velto_fuzz
