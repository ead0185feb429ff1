#include "velto_sim/pty_device.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>

namespace velto_sim {

namespace {

// Settings requested through tcsetattr, by device path. Filled by the tcsetattr
// wrapper below for every caller in this process except the simulator itself.
std::mutex g_requests_mutex;
std::map<std::string, termios> g_requests;
thread_local bool t_sim_call = false;

std::string path_of_fd(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return "";
    target[n] = '\0';
    return target;
}

// tcsetattr for the simulator's own descriptors: not recorded.
int sim_tcsetattr(int fd, int action, const termios *t) {
    t_sim_call = true;
    int r = tcsetattr(fd, action, t);
    t_sim_call = false;
    return r;
}

}  // namespace

}  // namespace velto_sim

// Wraps the C library's tcsetattr for the whole process so that a device model can
// tell which character size and parity the library asked for: a pseudo-terminal
// accepts the request but always runs 8 bits without parity. The call itself is
// passed on unchanged.
extern "C" int tcsetattr(int fd, int action, const struct termios *t) {
    using Fn = int (*)(int, int, const struct termios *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "tcsetattr"));
    if (!velto_sim::t_sim_call && t != nullptr) {
        std::string path = velto_sim::path_of_fd(fd);
        if (!path.empty()) {
            std::lock_guard<std::mutex> lock(velto_sim::g_requests_mutex);
            velto_sim::g_requests[path] = *t;
        }
    }
    return real != nullptr ? real(fd, action, t) : -1;
}

namespace velto_sim {

PtyDevice::PtyDevice() {
    master_fd_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_fd_ < 0 || grantpt(master_fd_) != 0 || unlockpt(master_fd_) != 0) {
        throw std::runtime_error("cannot create a pseudo-terminal");
    }
    char name[128];
    if (ptsname_r(master_fd_, name, sizeof name) != 0) {
        throw std::runtime_error("ptsname_r failed");
    }
    slave_path_ = name;
    // Holding one slave descriptor keeps the master readable while the library closes
    // and re-opens the line. Raw mode from the start: the default line discipline would
    // echo the model's own bytes back to it before the library sets its mode.
    slave_keep_fd_ = ::open(name, O_RDWR | O_NOCTTY);
    if (slave_keep_fd_ >= 0) {
        termios tio{};
        tcgetattr(slave_keep_fd_, &tio);
        cfmakeraw(&tio);
        sim_tcsetattr(slave_keep_fd_, TCSANOW, &tio);
    }
}

PtyDevice::~PtyDevice() {
    stop();
    for (int fd : wake_fd_) {
        if (fd >= 0) ::close(fd);
    }
    if (slave_keep_fd_ >= 0) ::close(slave_keep_fd_);
    if (master_fd_ >= 0) ::close(master_fd_);
}

void PtyDevice::start() {
    if (running_.exchange(true)) return;
    if (wake_fd_[0] < 0 && ::pipe2(wake_fd_, O_CLOEXEC | O_NONBLOCK) != 0) {
        wake_fd_[0] = wake_fd_[1] = -1;
    }
    reader_ = std::thread([this] { reader_loop(); });
}

void PtyDevice::stop() {
    {
        std::lock_guard<std::mutex> lock(write_mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    if (running_.exchange(false) && reader_.joinable()) {
        if (wake_fd_[1] >= 0) {
            const char b = 0;
            ssize_t ignored = ::write(wake_fd_[1], &b, 1);
            (void)ignored;
        }
        reader_.join();
    }
    std::vector<std::thread> delayed;
    {
        std::lock_guard<std::mutex> lock(write_mutex_);
        delayed.swap(delayed_);
    }
    for (auto &t : delayed) {
        if (t.joinable()) t.join();
    }
}

void PtyDevice::hang_up() {
    stop();
    // The master descriptor is replaced by /dev/null rather than closed, so that a model
    // thread still writing goes nowhere instead of into a reused descriptor number.
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0 || master_fd_ < 0) return;
    ::dup2(null_fd, master_fd_);
    ::close(null_fd);
}

// The reader sleeps in poll() until the library writes or the model is stopped, and
// answers from this thread at once. It wakes on its own only every kParkInterval to park
// the line again after an open by the library that sent nothing. It must not wake more
// often: a pseudo-terminal hands bytes on through a kernel worker thread of ordinary
// priority, and a few dozen models waking every few milliseconds (a suite run in
// parallel) kept that worker from running for seconds on a busy two-core machine, so
// that every model answered late.
void PtyDevice::reader_loop() {
    constexpr int kParkIntervalMs = 50;
    std::uint8_t buf[512];
    while (running_) {
        park_line();
        pollfd p[2] = {{master_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
        int r = ::poll(p, wake_fd_[0] >= 0 ? 2 : 1, kParkIntervalMs);
        if (r <= 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = ::read(master_fd_, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) break;
            ::usleep(1000);
            continue;
        }
        Bytes chunk(buf, buf + n);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.insert(received_.end(), chunk.begin(), chunk.end());
        }
        cv_.notify_all();
        on_receive(chunk);
    }
}

// Linux refuses (EINVAL) a tcsetattr whose only requested changes are ones a
// pseudo-terminal cannot make (7 bits, parity), which every re-open of an already
// configured line would be. The model therefore keeps IGNBRK set between opens: the
// library's raw-mode set-up clears it, so each of its opens changes the line, as it
// would on a real UART. Breaks never occur on a pseudo-terminal, so the flag has no
// other effect.
void PtyDevice::park_line() {
    if (slave_keep_fd_ < 0) return;
    termios tio{};
    if (tcgetattr(slave_keep_fd_, &tio) != 0 || (tio.c_iflag & IGNBRK) != 0) return;
    tio.c_iflag |= IGNBRK;
    sim_tcsetattr(slave_keep_fd_, TCSANOW, &tio);
}

bool PtyDevice::requested_settings(termios &out) const {
    std::lock_guard<std::mutex> lock(g_requests_mutex);
    auto it = g_requests.find(slave_path_);
    if (it == g_requests.end()) return false;
    out = it->second;
    return true;
}

void PtyDevice::write(const Bytes &bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(master_fd_, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                ::usleep(1000);
                continue;
            }
            return;
        }
        off += static_cast<std::size_t>(n);
    }
}

void PtyDevice::write(const std::string &text) {
    write(Bytes(text.begin(), text.end()));
}

void PtyDevice::write_after(std::chrono::milliseconds delay, const Bytes &bytes) {
    std::lock_guard<std::mutex> lock(write_mutex_);
    delayed_.emplace_back([this, delay, bytes] {
        // One timed wait (stop() cuts it short), not a loop of short sleeps.
        auto until = std::chrono::steady_clock::now() + delay;
        {
            std::unique_lock<std::mutex> lock(write_mutex_);
            stop_cv_.wait_until(lock, until, [this] { return stopping_.load(); });
            if (stopping_) return;
        }
        write(bytes);
    });
}

Bytes PtyDevice::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

void PtyDevice::clear_received() {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
}

bool PtyDevice::wait_received(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

termios PtyDevice::line_settings() const {
    termios tio{};
    tcgetattr(slave_keep_fd_ >= 0 ? slave_keep_fd_ : master_fd_, &tio);
    return tio;
}

ScriptedDevice::ScriptedDevice(Handler handler) : handler_(std::move(handler)) {}

ScriptedDevice::~ScriptedDevice() {
    stop();
}

void ScriptedDevice::on_receive(const Bytes &chunk) {
    if (handler_) handler_(*this, chunk);
}

}  // namespace velto_sim
