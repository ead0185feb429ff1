// A network peer of the library on a real UDP socket: binds an address and port,
// records every datagram it receives with its exact bytes, and can send datagrams of
// its own. The PMS listener and the scripted APM peer are built on it; tests can also
// use it directly to play any other UDP party (for example the kiosk side talking to
// the APM role's port 3001).
#ifndef VELTO_SIM_UDP_PEER_H
#define VELTO_SIM_UDP_PEER_H

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velto_sim {

struct Datagram {
    std::string bytes;  // exactly what arrived, the library's trailing NUL included
    sockaddr_in from{};
    std::chrono::steady_clock::time_point at;    // arrival, steady clock
    std::chrono::system_clock::time_point wall;  // arrival, wall clock

    // The text before the first NUL (the message as the library wrote it).
    std::string text() const;
    std::uint16_t from_port() const;
};

class UdpPeer {
  public:
    // Binds address:port (port 0: any free port) and starts receiving. Throws
    // std::runtime_error when the socket cannot be bound.
    UdpPeer(const std::string &address, std::uint16_t port);
    virtual ~UdpPeer();
    UdpPeer(const UdpPeer &) = delete;
    UdpPeer &operator=(const UdpPeer &) = delete;

    std::uint16_t port() const { return port_; }

    // Every datagram received so far, in order of arrival.
    std::vector<Datagram> received() const;
    std::size_t count() const;
    // Waits until at least n datagrams have arrived in total; false on time-out.
    bool wait_count(std::size_t n, std::chrono::milliseconds timeout) const;
    void clear();

    // Sends bytes as one datagram. The send call's result.
    int send_to(const sockaddr_in &to, const std::string &bytes);
    int send_to(const std::string &address, std::uint16_t port, const std::string &bytes);
    // Sends text followed by a NUL, as the library's peers do.
    int send_text_to(const std::string &address, std::uint16_t port, const std::string &text);

  protected:
    // Called on the receiving thread with each datagram, after it was recorded.
    virtual void on_datagram(const Datagram &d) { (void)d; }
    // Stops the receiving thread; a derived class calls it first in its destructor.
    void stop();

  private:
    void receive_loop();

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> running_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Datagram> received_;
};

}  // namespace velto_sim

#endif
