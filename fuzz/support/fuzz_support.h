// Shared pieces of the fuzz harnesses.
#ifndef VELTO_FUZZ_SUPPORT_H
#define VELTO_FUZZ_SUPPORT_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "velto_api.h"

namespace velto_fuzz {

// The harness thread never sleeps: every pause the library makes goes through its
// serial-line layer, whose seam (velto_test_pause, defined in fuzz_support.cpp)
// runs the pause hook below instead of sleeping, so one input runs in microseconds
// instead of the device pauses. A wait for a readable line looks once, runs the hook
// (the device may send now) and looks once more: a wait that still finds nothing is the
// device staying silent until the time-out. The library's own code is unchanged.

// Called at every pause and every empty wait the library makes, in place of it: a
// harness uses it to let the device's next bytes arrive "while the library sleeps", as
// on a real line. An empty function turns it off. The hook may throw to end a call that
// never returns (the cash machine's service loop).
void on_pause(std::function<void()> hook);

// A serial line whose far end is a socket pair instead of a device: the harness plays
// the device by writing bytes to `device_fd`; what the library sends arrives there too.
class FakeLine {
  public:
    explicit FakeLine(MyPort &port);
    ~FakeLine();
    // Queues bytes for the library's next recv calls.
    void feed(const std::uint8_t *data, std::size_t n);
    // Drops whatever the library sent.
    void drain();
    // The device end goes away (unplugged): the library's reads find the line hung up
    // from then on, and feed() does nothing.
    void hang_up();

  private:
    MyPort &port_;
    int saved_fd_;
    int device_fd_ = -1;
};

// Fuzz input read in order: single bytes (an operation to run) and chunks (a length
// byte, then that many bytes; shorter at the end of the input).
class Script {
  public:
    Script(const std::uint8_t *data, std::size_t size) : p_(data), end_(data + size) {}
    bool done() const { return p_ >= end_; }
    // The next byte, 0 once the input is used up.
    std::uint8_t byte() { return done() ? 0 : *p_++; }
    // The next chunk (empty once the input is used up).
    std::vector<std::uint8_t> chunk();

  private:
    const std::uint8_t *p_;
    const std::uint8_t *end_;
};

// The library's UDP socket (server_sockfd) on a loopback port of the system's choice,
// and the peer on the other end: the harness sends datagrams to the library and takes
// what the library sends back.
class FakePeer {
  public:
    FakePeer();
    ~FakePeer();
    // One datagram to the library's socket.
    void send(const std::uint8_t *data, std::size_t n);
    // Drops whatever the library sent to the peer.
    void drain();
    // The peer's address, for the library's destination records.
    sockaddr_in address() const { return addr_; }
    // A second party on another port of this host (the cash machine's change peer),
    // sending to the same library socket.
    void send_second(const std::uint8_t *data, std::size_t n);
    sockaddr_in second_address() const { return second_addr_; }

  private:
    int saved_fd_;
    int library_fd_ = -1;
    int peer_fd_ = -1;
    int second_fd_ = -1;
    sockaddr_in addr_{};
    sockaddr_in second_addr_{};
    sockaddr_in library_addr_{};
};

// Plays the device or peer from the fuzz input: the next chunk of the input arrives on the
// line (or as a datagram at the library's socket) at every pause the library makes, as a
// device's bytes arrive while the library sleeps, and whenever the harness calls next()
// before an operation. The pause hook is removed when the feeder goes.
class Feeder {
  public:
    Feeder(Script &script, FakeLine &line);
    Feeder(Script &script, FakePeer &peer);
    ~Feeder();
    Feeder(const Feeder &) = delete;
    Feeder &operator=(const Feeder &) = delete;
    // Delivers the next chunk now (an empty one once the input is used up).
    void next();
    // Bytes delivered so far.
    long long delivered() const { return delivered_; }

  private:
    Feeder(Script &script, std::function<void(const std::uint8_t *, std::size_t)> put);
    Script &script_;
    std::function<void(const std::uint8_t *, std::size_t)> put_;
    long long delivered_ = 0;
};

// Splits fuzz input into chunks: each chunk is a length byte followed by that many
// bytes (shorter at the end of the input). Empty chunks are kept.
std::vector<std::vector<std::uint8_t>> chunks(const std::uint8_t *data, std::size_t size);

// A private data root (created once per process) and the library's log set up in it,
// with stdout silenced so that runs are not slowed down by the log echo.
void quiet_process();

}  // namespace velto_fuzz

#endif
