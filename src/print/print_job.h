// A print job under assembly: the steps of one job, each built in its own 4096-byte
// buffer, checked whole before the first byte goes to the printer. Internal to the
// library.
#ifndef VELTO_SRC_PRINT_PRINT_JOB_H
#define VELTO_SRC_PRINT_PRINT_JOB_H

#include <cstddef>
#include <functional>
#include <vector>

#include "velto/base.h"

namespace velto {

class PrintJob {
  public:
    static constexpr std::size_t kStepSize = 4096;  // the printer's job buffer
    static constexpr std::size_t kLineSize = 100;   // one formatted text line, with its zero
    static constexpr unsigned kPauseUs = 1000000;   // lets the printer work off a step

    // Starts the next step; everything added goes into it.
    void step();
    // Appends n bytes (a command string whole, or data with its zero bytes).
    void add(const unsigned char *bytes, std::size_t n);
    template <std::size_t N>
    void add(const unsigned char (&command)[N]) {
        add(command, N);
    }
    // Appends a text up to, not including, its terminating zero.
    void text(const char *s);
    // Formats one text line in a 100-byte line buffer and appends it. A line that would
    // not fit its buffer spoils the job.
    void line(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // Spoils the job: send() will refuse it.
    void refuse() { ok_ = false; }

    // True while every step fits its buffer and every line its line buffer.
    bool ok() const { return ok_; }

    // Writes the steps in order, each with one send, pausing one second after every step
    // but the last. A spoiled job or a null port sends nothing. True when every step was
    // written whole; the first short or failed write ends the job with false.
    // before_step, when given, runs just before step i (from 0) is written.
    bool send(MyPort *port, const std::function<void(std::size_t)> &before_step = nullptr);

  private:
    struct Step {
        std::size_t len = 0;
        unsigned char data[kStepSize];
    };
    std::vector<Step> steps_;
    bool ok_ = true;
};

}  // namespace velto

#endif
