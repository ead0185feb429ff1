// Shared pieces of the fuzz harnesses.
#ifndef VELTO_FUZZ_SUPPORT_H
#define VELTO_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "velto_api.h"

namespace velto_fuzz {

// The harness process never sleeps: every usleep/nanosleep/sleep the library makes
// returns at once (see fuzz_support.cpp), so one input runs in microseconds instead of
// the device pauses. The library's own code is unchanged.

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

  private:
    MyPort &port_;
    int saved_fd_;
    int device_fd_ = -1;
};

// Splits fuzz input into chunks: each chunk is a length byte followed by that many
// bytes (shorter at the end of the input). Empty chunks are kept.
std::vector<std::vector<std::uint8_t>> chunks(const std::uint8_t *data, std::size_t size);

// A private data root (created once per process) and the library's log set up in it,
// with stdout silenced so that runs are not slowed down by the log echo.
void quiet_process();

}  // namespace velto_fuzz

#endif
