// The receipt printer's serial line as the printer sees it: a pseudo-terminal that takes
// everything the library writes, records each byte with its arrival time, and splits the
// stream into print steps wherever the line stayed quiet for a while (the library pauses
// one second after every step of a job but the last). The recorded bytes can be handed
// to the printer emulator to render the page.
//
//   PrinterSink printer;                 // printer.path() goes into config.ini
//   ... print ...
//   printer.wait_idle();                 // the job's last bytes have arrived
//   auto steps = printer.steps();        // steps[0] == {0x1B, 0x40}, ...
#ifndef VELTO_SIM_PRINTER_SINK_H
#define VELTO_SIM_PRINTER_SINK_H

#include <chrono>
#include <mutex>
#include <vector>

#include "velto_sim/pty_device.h"

namespace velto_sim {

class PrinterSink : public PtyDevice {
  public:
    // A gap of at least `quiet` between two bytes starts a new step. The default sits
    // well between the bytes of one step (they follow each other within milliseconds)
    // and the library's one-second pause.
    explicit PrinterSink(std::chrono::milliseconds quiet = std::chrono::milliseconds(500));
    ~PrinterSink() override;

    // The bytes received so far, one entry per print step, in order.
    std::vector<Bytes> steps() const;
    // Arrival times of the first byte of each step (steady clock).
    std::vector<std::chrono::steady_clock::time_point> step_starts() const;
    // Waits until bytes have arrived and then nothing more for `settle` (the end of a
    // job: its last step is not followed by a pause). False when nothing arrived within
    // `timeout`.
    bool wait_idle(std::chrono::milliseconds settle = std::chrono::milliseconds(200),
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
    // Forgets everything received (the bytes and the steps).
    void clear();

  protected:
    void on_receive(const Bytes &chunk) override;

  private:
    struct Chunk {
        std::chrono::steady_clock::time_point at;
        Bytes bytes;
    };
    std::chrono::milliseconds quiet_;
    mutable std::mutex chunks_mutex_;
    std::vector<Chunk> chunks_;
};

}  // namespace velto_sim

#endif
