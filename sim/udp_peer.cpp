/*
 * Binds a UDP socket and collects every datagram on a background thread, together with its steady
 * and wall arrival times and its sender. Each datagram is added under mutex_, waiters in
 * wait_count are woken, and on_datagram is called on that thread. send_to sends raw bytes, while
 * send_text_to adds the terminating NUL that Datagram::text strips again.
 */
#include "velto_sim/udp_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace velto_sim {

std::string Datagram::text() const {
    // Text ends at the first NUL. Without a NUL, all bytes are returned.
    return bytes.substr(0, bytes.find('\0'));
}

std::uint16_t Datagram::from_port() const {
    return ntohs(from.sin_port);
}

UdpPeer::UdpPeer(const std::string &address, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) throw std::runtime_error("UdpPeer: socket failed");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        ::close(fd_);
        throw std::runtime_error("UdpPeer: cannot bind " + address + ":" + std::to_string(port));
    }
    socklen_t len = sizeof local;
    // Reads back the bound port, so port 0 yields the port the system chose.
    getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &len);
    port_ = ntohs(local.sin_port);
    // running_ is set before the thread starts, so its loop runs at once.
    running_ = true;
    thread_ = std::thread([this] { receive_loop(); });
}

UdpPeer::~UdpPeer() {
    stop();
    if (fd_ >= 0) ::close(fd_);
}

void UdpPeer::stop() {
    // The receive loop polls in 10 ms steps, so the join waits at most about that long.
    if (running_.exchange(false) && thread_.joinable()) thread_.join();
}

void UdpPeer::receive_loop() {
    // 65536 bytes holds any UDP payload.
    char buf[65536];
    while (running_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        Datagram d;
        socklen_t len = sizeof d.from;
        ssize_t n =
            ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&d.from), &len);
        if (n < 0) continue;
        d.at = std::chrono::steady_clock::now();
        d.wall = std::chrono::system_clock::now();
        d.bytes.assign(buf, static_cast<std::size_t>(n));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back(d);
        }
        cv_.notify_all();
        // Called outside mutex_, after the datagram is already visible to received() and count().
        on_datagram(d);
    }
}

std::vector<Datagram> UdpPeer::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::size_t UdpPeer::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
}

bool UdpPeer::wait_count(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

void UdpPeer::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
}

// Returns sendto's result, the byte count or -1.
int UdpPeer::send_to(const sockaddr_in &to, const std::string &bytes) {
    return static_cast<int>(::sendto(fd_, bytes.data(), bytes.size(), 0,
                                     reinterpret_cast<const sockaddr *>(&to), sizeof to));
}

int UdpPeer::send_to(const std::string &address, std::uint16_t port, const std::string &bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // An address that does not parse as IPv4 returns -1 without sending.
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return -1;
    return send_to(to, bytes);
}

int UdpPeer::send_text_to(const std::string &address, std::uint16_t port, const std::string &text) {
    return send_to(address, port, text + std::string(1, '\0'));
}

}  // namespace velto_sim
