#include "fuzz_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

std::function<void()> g_pause_hook;
// The thread that runs the inputs. Only its pauses are skipped: libFuzzer's own
// threads (the time-out watch) must really sleep, or they would spin on a core.
pthread_t g_harness_thread;
bool g_harness_known = false;

bool on_harness_thread() {
    return g_harness_known && pthread_equal(pthread_self(), g_harness_thread) != 0;
}

}  // namespace

// The library's one pause seam (the serial-line layer's pause, see fuzz_support.h): on
// the harness thread the hook runs in place of the pause or wait, any other thread
// sleeps as the library would.
extern "C" int velto_test_pause(long long) {
    if (!on_harness_thread()) return 0;
    if (g_pause_hook) g_pause_hook();
    return 1;
}

namespace velto_fuzz {

void on_pause(std::function<void()> hook) {
    g_pause_hook = std::move(hook);
}

std::vector<std::uint8_t> Script::chunk() {
    std::size_t len = byte();
    std::size_t left = static_cast<std::size_t>(end_ - p_);
    if (len > left) len = left;
    std::vector<std::uint8_t> out(p_, p_ + len);
    p_ += len;
    return out;
}

Feeder::Feeder(Script &script, std::function<void(const std::uint8_t *, std::size_t)> put)
    : script_(script), put_(std::move(put)) {
    on_pause([this] {
        if (!script_.done()) next();
    });
}

Feeder::Feeder(Script &script, FakeLine &line)
    : Feeder(script, [&line](const std::uint8_t *p, std::size_t n) { line.feed(p, n); }) {}

Feeder::Feeder(Script &script, FakePeer &peer)
    : Feeder(script, [&peer](const std::uint8_t *p, std::size_t n) { peer.send(p, n); }) {}

Feeder::~Feeder() {
    on_pause(nullptr);
}

void Feeder::next() {
    std::vector<std::uint8_t> c = script_.chunk();
    put_(c.data(), c.size());
    delivered_ += static_cast<long long>(c.size());
}

FakePeer::FakePeer() : saved_fd_(server_sockfd) {
    sockaddr_in loop{};
    loop.sin_family = AF_INET;
    loop.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof loop;
    library_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    peer_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    second_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (library_fd_ < 0 || peer_fd_ < 0 || second_fd_ < 0) std::abort();
    library_addr_ = loop;
    addr_ = loop;
    second_addr_ = loop;
    if (bind(library_fd_, reinterpret_cast<sockaddr *>(&library_addr_), len) != 0 ||
        bind(peer_fd_, reinterpret_cast<sockaddr *>(&addr_), len) != 0 ||
        getsockname(library_fd_, reinterpret_cast<sockaddr *>(&library_addr_), &len) != 0 ||
        getsockname(peer_fd_, reinterpret_cast<sockaddr *>(&addr_), &len) != 0 ||
        bind(second_fd_, reinterpret_cast<sockaddr *>(&second_addr_), len) != 0 ||
        getsockname(second_fd_, reinterpret_cast<sockaddr *>(&second_addr_), &len) != 0) {
        std::abort();
    }
    server_sockfd = library_fd_;
}

FakePeer::~FakePeer() {
    server_sockfd = saved_fd_;
    ::close(library_fd_);
    ::close(peer_fd_);
    ::close(second_fd_);
}

void FakePeer::send_second(const std::uint8_t *data, std::size_t n) {
    (void)::sendto(second_fd_, data, n, 0, reinterpret_cast<const sockaddr *>(&library_addr_),
                   sizeof library_addr_);
}

void FakePeer::send(const std::uint8_t *data, std::size_t n) {
    (void)::sendto(peer_fd_, data, n, 0, reinterpret_cast<const sockaddr *>(&library_addr_),
                   sizeof library_addr_);
}

void FakePeer::drain() {
    std::uint8_t buf[2048];
    while (::recv(peer_fd_, buf, sizeof buf, 0) >= 0) {
    }
    while (::recv(second_fd_, buf, sizeof buf, 0) >= 0) {
    }
}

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
    if (device_fd_ >= 0) ::close(device_fd_);
    port_.port_fd = saved_fd_;
}

void FakeLine::feed(const std::uint8_t *data, std::size_t n) {
    if (n > 0 && device_fd_ >= 0) (void)::write(device_fd_, data, n);
}

void FakeLine::hang_up() {
    if (device_fd_ >= 0) ::close(device_fd_);
    device_fd_ = -1;
}

void FakeLine::drain() {
    std::uint8_t buf[4096];
    while (device_fd_ >= 0 && ::read(device_fd_, buf, sizeof buf) > 0) {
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
    g_harness_thread = pthread_self();
    g_harness_known = true;
    // A write to a hung-up serial line fails with an error; to a socket pair whose far
    // end is gone it would raise SIGPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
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
